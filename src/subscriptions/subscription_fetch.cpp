/*
 * Downloads a subscription's text and turns each kind of failure into a message key. The URL is
 * checked first, then http::perform fetches it under a redirect hook, and the answer is judged by
 * status, final address and body size before the text gets its UTF-8 check. fetch_subscription
 * runs this on the runtime's fetch pool and answers with the text alone;
 * fetch_subscription_details runs it on the calling thread and adds the userinfo value. Both take
 * the CA file from the Endpoints record.
 */
#include "subscriptions/subscription_fetch.h"

#include <cstdint>
#include <optional>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "host/args.h"
#include "host/runtime.h"
#include "host/state_store.h"
#include "net/endpoints.h"
#include "subscriptions/subscriptions_commands.h"

namespace qm {
namespace {

constexpr const char* kInsecureRedirect = "subscription redirected to an insecure address";
// Followed hops are bounded by the policy (two); this only stops a hook-less
// misuse from looping.
constexpr int kClientRedirectCeiling = 8;

// Judges the address the answer finally came from, apart from what the redirect hook decided on
// the way. An address that does not parse is refused.
bool final_url_allowed(const std::string& final_url, bool allow_plain_http) {
  Result<ParsedUrl> url = parse_absolute_url(final_url);
  if (!url) return false;
  return url->scheme == "https" || (url->scheme == "http" && allow_plain_http) || is_loopback_http_url(*url);
}

}  // namespace

std::optional<std::uint64_t> announced_size(const http::Response& response, std::size_t limit) {
  std::optional<std::string> length = response.header("content-length");
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum
  // below cannot overflow.
  if (!length || length->empty() || length->size() > 19) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // With a limit of 2097152, "2097152" gives nullopt and "2097153" gives 2097153.
  if (size <= limit) return std::nullopt;
  return size;
}

std::optional<std::string> subscription_redirect_policy(const RedirectContext& context,
                                                        const http::RedirectAttempt& attempt) {
  // The start URL counts as previous: sizes 1 and 2 let the first and second hop through, size 3
  // refuses the third.
  if (attempt.previous.size() >= 3) return std::string("too many subscription redirects");
  Result<ParsedUrl> target = parse_absolute_url(attempt.target);
  if (!target) return std::string(kInsecureRedirect);
  if (is_secure_redirect_target(context.start, *target)) {
    // Request headers may go only to the start's own origin; without headers another secure origin
    // is fine too.
    if (!context.has_headers || same_origin(context.start, *target)) return std::nullopt;
    return std::string(kInsecureRedirect);
  }
  // This branch needs a plain http start, so it never lets an https start fall back to http, even
  // when plain http is allowed.
  if (context.allow_plain_http && context.start.scheme == "http" && same_origin(context.start, *target)) {
    return std::nullopt;
  }
  return std::string(kInsecureRedirect);
}

std::optional<std::string> accepted_userinfo(const std::optional<std::string>& value) {
  if (!value || value->size() > kMaxUserinfoBytes) return std::nullopt;
  for (unsigned char c : *value) {
    // One control character, DEL or byte above 0x7E drops the whole value; nothing is cut out of
    // it.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

Result<Download> download_subscription(std::string url, RequestHeaderMap headers, bool allow_plain_http,
                                       const DownloadOptions& options) {
  ASSIGN_OR_RETURN(ParsedUrl start, allow_plain_http ? require_http_url(url) : require_https_url(url));
  RedirectContext context{start, allow_plain_http, !headers.empty()};

  http::Request request;
  request.url = start.href;
  request.user_agent = kSubscriptionUserAgent;
  request.headers.assign(headers.begin(), headers.end());
  request.timeout = options.timeout;
  request.body_limit = options.body_limit;
  request.max_redirects = kClientRedirectCeiling;
  // The hook holds its own copy of the context, so it does not depend on this function's locals.
  request.redirect_hook = [context](const http::RedirectAttempt& attempt) {
    return subscription_redirect_policy(context, attempt);
  };
  request.ca_file = options.ca_file;

  auto sent = http::perform(request);
  if (!sent) {
    // The page gets the reason as a key of its own, also for a body that
    // broke off or stopped coming after the head; the client's text, with
    // the redacted address, is for the log.
    const http::Failure& failure = sent.error();
    return fail_with(keys::kSubscriptionFetchFailed, {{"error", Json(http::transport_failure_key(failure))}},
                     failure.text);
  }
  const http::Response& response = *sent;
  // The status is judged before the body size, so a 403 with an oversized body is still reported
  // as forbidden.
  if (response.status == 403) return fail(keys::kSubscriptionForbidden);
  if (response.status == 404 || response.status == 410) {
    return fail(keys::kSubscriptionNotFound, http::status_text(response.status));
  }
  if (response.status < 200 || response.status > 299) {
    return fail_with(keys::kSubscriptionHttpStatus, {{"status", Json(http::status_text(response.status))}});
  }
  if (!final_url_allowed(response.final_url, allow_plain_http)) return fail(keys::kSubscriptionRedirectInsecure);
  if (response.body_over_limit) {
    // The reading stopped at the limit: the size is known only when the
    // answer announced it.
    if (std::optional<std::uint64_t> size = announced_size(response, options.body_limit)) {
      return fail_with(keys::kErrorSubscriptionTooLarge, {{"size", Json(*size)}});
    }
    return fail(keys::kErrorSubscriptionTooLarge);
  }
  return Download{response.body, accepted_userinfo(response.header("subscription-userinfo"))};
}

Result<Download> fetch_subscription_text(std::string url, RequestHeaderMap headers, bool allow_plain_http,
                                         const DownloadOptions& options) {
  ASSIGN_OR_RETURN(Download download, download_subscription(std::move(url), std::move(headers), allow_plain_http, options));
  if (!is_valid_utf8(download.body)) return fail(keys::kSubscriptionNotUtf8);
  return download;
}

DownloadOptions download_options_for(const host::Invoke& call) {
  DownloadOptions options;
  // Without a state or an Endpoints record the defaults stand, with no extra CA file.
  if (call.state) {
    if (std::shared_ptr<Endpoints> endpoints = call.state->get<Endpoints>()) options.ca_file = endpoints->ca_file;
  }
  return options;
}

boost::asio::awaitable<Result<Json>> fetch_subscription(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string url, host::arg<std::string>(call, "url"));
  DownloadOptions options = download_options_for(call);
  // The body runs on a pool thread, so it owns its url and options and never touches call. It
  // moves the url out, which makes it good for one run only.
  auto body = [url = std::move(url), options = std::move(options)]() mutable -> Result<Json> {
    ASSIGN_OR_RETURN(Download download, fetch_subscription_text(std::move(url), {}, false, options));
    return Json(std::move(download.body));
  };
  Result<Json> answer = co_await host::run_on_pool(call.runtime->fetch(), std::move(body));
  co_return answer;
}

Result<Json> fetch_subscription_details(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string url, host::arg<std::string>(call, "url"));
  ASSIGN_OR_RETURN(Download download, fetch_subscription_text(std::move(url), {}, false, download_options_for(call)));
  // Objects keep their members in name order, which is the answer's order.
  Json details = Json::object();
  details["raw"] = std::move(download.body);
  // A header that was missing or not accepted becomes null, so the member is there in either case.
  details["userinfo"] = download.userinfo ? Json(*download.userinfo) : Json(nullptr);
  return details;
}

}  // namespace qm
