#pragma once

// Which public address the traffic leaves from: through the client's own
// local proxy while a connection runs (the current node's exit), directly
// otherwise. The IP geolocation service answers first; the Cloudflare trace
// is the fallback for any failure of it. The connection's published view is
// read before and after, and an answer whose connection changed meanwhile is
// refused.

#include <optional>
#include <stop_token>

#include "base/result.h"
#include "connection/connection_view.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "probing/exit_ip.h"

namespace qm::probing {

inline constexpr std::chrono::seconds kExitCheckTimeout{8};
inline constexpr std::chrono::seconds kGeoTimeout{5};

// The body of an answer fetched with body_limit = limit: the bytes, or
// "native.networkInfoReadFailed" / "native.networkInfoTooLarge".
Result<std::string> collect_body_limited(const std::expected<http::Response, http::Failure>& answer);

// `via_proxy`: the state the caller believes in (none: no expectation).
// Errors: "native.connectionStateBusy", "native.localProxyUnavailable",
// "native.networkChangedRecheckExit", "native.exitIpQueryFailed",
// "native.exitCheckUnavailable", "native.networkInfoReadFailed",
// "native.networkInfoTooLarge", "native.exitCheckFormatInvalid",
// "native.exitIpMissing", "native.exitIpInvalid". `stop` aborts the
// requests (exit). Blocks for at most about 13 s.
Result<ExitIpReport> get_exit_info(const PublishedConnection& connection, const Endpoints& endpoints, std::optional<bool> via_proxy,
                                   std::stop_token stop = {});

}  // namespace qm::probing
