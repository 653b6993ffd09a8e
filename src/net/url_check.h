#pragma once

// URL rules of outgoing subscription and provider downloads. Parsing goes
// through libcurl's URL API, which supplies the normalisation we rely on
// (lower-case scheme, full dotted-decimal IPv4, default ports); host names
// are lower-cased here. All functions are pure and safe from any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace qm {

inline constexpr std::size_t kMaxUrlBytes = 8'192;

struct ParsedUrl {
  std::string href;    // the normalised URL, as it is requested
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets; empty for opaque URLs
  int port = -1;       // the explicit port, else the scheme's default; -1 when none
};

// Absolute URL without a base. Errors: "native.subscriptionUrlInvalid".
Result<ParsedUrl> parse_absolute_url(std::string_view text);
// `reference` (a Location value) resolved against `base`.
Result<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference);

bool same_origin(const ParsedUrl& a, const ParsedUrl& b);

// The URL without userinfo, query and fragment, for error texts and logs:
// those parts carry account tokens.
std::string redact_url(std::string_view text);

// At most 8,192 bytes, no C0/C1 control or DEL, absolute.
// Errors: "native.subscriptionUrlInvalid".
Result<ParsedUrl> validate_subscription_url(std::string_view text);
// As above, and http or https. Errors: "native.subscriptionUrlInvalid".
Result<ParsedUrl> require_http_url(std::string_view text);
// As validate_subscription_url, and https or a loopback URL.
// Errors: "native.subscriptionUrlInvalid" (also for a scheme other than
// http and https), "native.subscriptionUrlNeedsHttps" (plain http).
Result<ParsedUrl> require_https_url(std::string_view text);

enum class WebUrlSchemes { kHttpOrHttps, kHttpsOnly };

// An address the user typed for a download of ours (a rule set, the update
// manifest, a mirror): `text` untrimmed, an absolute http(s) URL (https only
// with kHttpsOnly) with a host, no user name or password and no fragment,
// not even an empty one. Answers the normalised URL. Errors: `error_key`,
// the caller's own message, with what was wrong as the detail.
Result<ParsedUrl> require_web_url(std::string_view text, WebUrlSchemes schemes, std::string_view error_key);

// Plain http to exactly "localhost" or "127.0.0.1".
bool is_loopback_http_url(const ParsedUrl& url);
// https, or start and target are loopback URLs of one origin.
bool is_secure_redirect_target(const ParsedUrl& start, const ParsedUrl& target);

// Link-local (169.254.0.0/16, fe80::/10) or unspecified (0.0.0.0, ::),
// also in every IPv6 form that carries an IPv4 address (mapped, translated,
// NAT64 64:ff9b::/96, compatible). Text that is no address answers false.
bool is_refused_provider_address(std::string_view ip);

}  // namespace qm
