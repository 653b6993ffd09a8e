#pragma once

// Subscription and provider downloads: the transport policy (which URLs, how
// far redirects may lead, time-out, User-Agent, body limit) and the commands
// fetch_subscription and fetch_subscription_details.
//
// Blocking functions take no lock and share nothing; run them on the
// network pool (a slow server must hold no thread other commands need), any
// number at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/url_check.h"

namespace qm {

inline constexpr std::size_t kSubscriptionBodyLimit = 2'097'152;
inline constexpr std::size_t kMaxUserinfoBytes = 4'096;
inline constexpr std::chrono::milliseconds kSubscriptionTimeout{15'000};
inline constexpr const char* kSubscriptionUserAgent = "clash.meta";

// The body's size as the answer announced it ("Content-Length"), when it is
// a number past `limit`: the part that arrived stops at the limit.
std::optional<std::uint64_t> announced_size(const http::Response& response, std::size_t limit);

// Header names valid and lower-cased, one value per name.
using RequestHeaderMap = std::map<std::string, std::string>;

struct DownloadOptions {
  std::chrono::milliseconds timeout = kSubscriptionTimeout;
  // Bodies over this fail with "error.subscriptionTooLarge"; providers set
  // their own.
  std::size_t body_limit = kSubscriptionBodyLimit;
  std::string ca_file;  // extra trusted CA certificates (the Endpoints record's)
};

struct Download {
  std::string body;
  std::optional<std::string> userinfo;
};

struct RedirectContext {
  ParsedUrl start;
  bool allow_plain_http = false;
  bool has_headers = false;
};

// nullopt: follow the redirect; else the refusal text. Comparisons are made
// against the start URL, never the previous hop.
std::optional<std::string> subscription_redirect_policy(const RedirectContext& context,
                                                        const http::RedirectAttempt& attempt);

// The one GET of subscription and provider servers. Errors (in this order):
// the URL rule's key; "native.subscriptionFetchFailed" {error: the
// transport key (http_client.h), "native.transportFailed" for a client that
// cannot be built} for no answer or a body that broke off or timed out;
// "native.subscriptionForbidden" (403); "native.subscriptionNotFound" (404,
// 410); "native.subscriptionHttpStatus" {status};
// "native.subscriptionRedirectInsecure"; "error.subscriptionTooLarge" (with
// {size} when the answer announced its length; the body is read no further
// than the limit). The client's own text is only ever the detail.
Result<Download> download_subscription(std::string url, RequestHeaderMap headers, bool allow_plain_http,
                                       const DownloadOptions& options = {});

// download_subscription, then a strict UTF-8 check of the whole body
// ("native.subscriptionNotUtf8"); a byte-order mark is kept.
Result<Download> fetch_subscription_text(std::string url, RequestHeaderMap headers, bool allow_plain_http,
                                         const DownloadOptions& options = {});

// The userinfo header value when it is kept: at most 4,096 bytes of visible
// ASCII or tabs.
std::optional<std::string> accepted_userinfo(const std::optional<std::string>& value);


}  // namespace qm
