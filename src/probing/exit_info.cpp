/*
 * Asks two web services in turn which address the traffic leaves from, and accepts an answer only
 * if the connection looks the same before and after. get_exit_info reads the access once and
 * builds both requests from that copy, so the fallback takes the same route as the first try. A
 * failed geolocation step is dropped silently, while a failed trace step becomes the caller's
 * error.
 */
#include "probing/exit_info.h"

#include "base/message_keys.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "connection/controller.h"
#include "net/local_proxy_url.h"

namespace qm::probing {

namespace {

// A new proxy port counts as a change even when the access is equal, because the answer was
// fetched through the old one.
bool same_access(const NodeControllerAccess& a, const NodeControllerAccess& b) {
  return a.access == b.access && a.proxy_port == b.proxy_port;
}

http::Request info_request(const std::string& url, const NodeControllerAccess& access, const Endpoints& endpoints,
                           std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = url;
  if (access.access) request.proxy = local_proxy_url(access.proxy_port);
  request.ca_file = endpoints.ca_file;
  request.timeout = timeout;
  request.body_limit = kNetworkInfoBodyLimit;
  return request;
}

std::optional<ExitIpReport> ask_geo(http::Client& client, const NodeControllerAccess& access,
                                    const Endpoints& endpoints) {
  auto answer = client.perform(info_request(endpoints.geo_ip_url, access, endpoints, kGeoTimeout));
  // Stricter than the trace: anything but 2xx counts as a failure here, as the fallback can still
  // answer.
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  Result<std::string> body = collect_body_limited(answer);
  if (!body) return std::nullopt;
  Result<ExitIpReport> report = parse_geo_info(*body, access.access.has_value());
  if (!report) return std::nullopt;
  return std::move(*report);
}

Result<ExitIpReport> ask_trace(http::Client& client, const NodeControllerAccess& access, const Endpoints& endpoints) {
  auto answer = client.perform(info_request(endpoints.trace_url, access, endpoints, kExitCheckTimeout));
  // A failure while reading the body passes this check, so that collect_body_limited reports it as
  // a read failure and not as a failed query.
  if (!answer && answer.error().kind != http::FailureKind::kBodyRead) {
    return fail(keys::kExitIpQueryFailed, answer.error().text);
  }
  // Only 4xx and 5xx stop here. A 302 goes on to the parser, which finds no "ip=" line in it.
  if (answer && answer->status >= 400 && answer->status <= 599) return fail(keys::kExitCheckUnavailable);
  ASSIGN_OR_RETURN(std::string body, collect_body_limited(answer));
  if (!is_valid_utf8(body)) return fail(keys::kExitCheckFormatInvalid);
  return parse_exit_ip(body, access.access.has_value());
}

}  // namespace

Result<std::string> collect_body_limited(const std::expected<http::Response, http::Failure>& answer) {
  if (!answer) return fail(keys::kNetworkInfoReadFailed, answer.error().text);
  if (answer->body_over_limit) return fail(keys::kNetworkInfoTooLarge);
  return answer->body;
}

Result<ExitIpReport> get_exit_info(const PublishedConnection& connection, const Endpoints& endpoints, std::optional<bool> via_proxy,
                                   std::stop_token stop) {
  ASSIGN_OR_RETURN(NodeControllerAccess first, require_controller_access(connection));
  bool connected = first.access.has_value();
  if (via_proxy && *via_proxy != connected) return fail(keys::kNetworkChangedRecheckExit);
  http::Client client;
  // Declared after the client, so it is destroyed first: its destructor waits for a running
  // callback, and abort() never meets a destroyed client.
  std::stop_callback abort_on_exit(stop, [&client] { client.abort(); });
  std::optional<ExitIpReport> report = ask_geo(client, first, endpoints);
  if (!report) {
    ASSIGN_OR_RETURN(ExitIpReport traced, ask_trace(client, first, endpoints));
    report = std::move(traced);
  }
  // Read again only after the last request, so a switch during either of them is noticed.
  ASSIGN_OR_RETURN(NodeControllerAccess second, require_controller_access(connection));
  if (!same_access(first, second)) return fail(keys::kNetworkChangedRecheckExit);
  return std::move(*report);
}

}  // namespace qm::probing
