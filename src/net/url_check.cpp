/*
 * Turns URL text into normalised parts and judges which addresses and redirect hops may be used.
 * The checks for typed or configured URLs share one path: length and control characters first,
 * then the scheme, then libcurl's parser, whose parts from_handle reads back; each caller adds its
 * own scheme rule on top. Redirect targets enter the same path through resolve_url. The comparing
 * functions work on plain text equality, so they rely on being given URLs that went through this
 * parsing.
 */
#include "net/url_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/message_keys.h"
#include "base/strings.h"
#include "net/curl_url.h"

namespace qm {
namespace {

constexpr const char* kUrlInvalid = keys::kSubscriptionUrlInvalid;

// Schemes the URL standard treats specially (they need a host); any other
// scheme gives an opaque URL that we only ever refuse by its scheme.
bool is_special_scheme(std::string_view scheme) {
  // Compares exactly, so the scheme must already be lower case, as scheme_of and from_handle
  // deliver it.
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string scheme_of(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return {};
  }
  return lower_ascii(text.substr(0, colon));
}

// Changes the handle as well as reading it: the lower-cased host is written back before the whole
// URL is taken out, so href and host agree.
Result<ParsedUrl> from_handle(CurlUrl& url) {
  ParsedUrl out;
  out.scheme = lower_ascii(url.get(CURLUPART_SCHEME).value_or(""));
  out.host = lower_ascii(url.get(CURLUPART_HOST).value_or(""));
  std::string port = url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  out.port = port.empty() ? -1 : std::stoi(port);
  // A file URL normally names no host, so it is let through here and left to the callers' scheme
  // rules.
  if (is_special_scheme(out.scheme) && out.scheme != "file" && out.host.empty()) return fail(kUrlInvalid, "no host");
  // The host is stored lower-cased so that what is sent matches what the
  // rules judged.
  if (!url.set(CURLUPART_HOST, out.host)) return fail(kUrlInvalid, "bad host");
  out.href = url.get(CURLUPART_URL).value_or("");
  if (out.href.empty()) return fail(kUrlInvalid, "unprintable URL");
  return out;
}

// Takes off plain spaces only; tabs and line breaks stay in the text.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The authority of an absolute URL text: between "//" and the first "/",
// "\", "?" or "#" (backslashes end it too for the special schemes).
std::string_view authority_of(std::string_view text) {
  std::size_t start = text.find("//");
  if (start == std::string_view::npos) return {};
  start += 2;
  std::size_t end = text.find_first_of("/\\?#", start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

Result<ParsedUrl> parse_absolute_url(std::string_view raw) {
  std::string_view text = trim_spaces(raw);
  std::string scheme = scheme_of(text);
  if (scheme.empty()) return fail(kUrlInvalid, "not an absolute URL");
  // Other schemes skip libcurl and come back as a success with no host and no port. A caller that
  // needs a web address must therefore check the scheme itself.
  if (!is_special_scheme(scheme)) return ParsedUrl{std::string(text), scheme, {}, -1};
  CurlUrl url;
  if (!url.valid()) return fail(kUrlInvalid, "out of memory");
  // Lets libcurl parse schemes it has no transfer support for, and accept spaces, which it then
  // encodes: "/a b" becomes "/a%20b".
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (!url.set(CURLUPART_URL, text, flags)) return fail(kUrlInvalid, "unparsable URL");
  return from_handle(url);
}

Result<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference) {
  CurlUrl url;
  if (!url.valid()) return fail(kUrlInvalid, "out of memory");
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
  if (!url.set(CURLUPART_URL, base.href, flags)) return fail(kUrlInvalid, "unparsable base");
  std::string scheme = scheme_of(reference);
  if (!scheme.empty() && !is_special_scheme(scheme)) return ParsedUrl{std::string(reference), scheme, {}, -1};
  if (!url.set(CURLUPART_URL, trim_spaces(reference), flags)) return fail(kUrlInvalid, "unparsable redirect target");
  return from_handle(url);
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  // Without the host check two opaque URLs of one scheme would count as one origin, as both have
  // an empty host and port -1.
  return !a.host.empty() && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string redact_url(std::string_view text) {
  std::size_t cut = text.find_first_of("?#");
  std::string_view head = text.substr(0, cut);
  std::size_t start = head.find("://");
  if (start == std::string_view::npos) return std::string(head);
  std::size_t authority = start + 3;
  std::size_t end = head.find('/', authority);
  std::size_t at = head.rfind('@', end == std::string_view::npos ? head.size() : end);
  if (at == std::string_view::npos || at < authority) return std::string(head);
  return std::string(head.substr(0, authority)) + std::string(head.substr(at + 1));
}

Result<ParsedUrl> validate_subscription_url(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return fail(kUrlInvalid, "URL longer than 8192 bytes");
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return fail(kUrlInvalid, "control character");
    // U+0080..U+009F in UTF-8: C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return fail(kUrlInvalid, "control character");
    }
  }
  return parse_absolute_url(text);
}

Result<ParsedUrl> require_http_url(std::string_view text) {
  ASSIGN_OR_RETURN(ParsedUrl url, validate_subscription_url(text));
  if (url.scheme != "http" && url.scheme != "https") return fail(kUrlInvalid, "not http or https");
  return url;
}

Result<ParsedUrl> require_https_url(std::string_view text) {
  ASSIGN_OR_RETURN(ParsedUrl url, validate_subscription_url(text));
  // Only a web address can be one of the wrong kind; "htp:/x" is none.
  if (url.scheme != "http" && url.scheme != "https") return fail(kUrlInvalid, "not http or https");
  if (url.scheme != "https" && !is_loopback_http_url(url)) return fail(keys::kSubscriptionUrlNeedsHttps);
  return url;
}

Result<ParsedUrl> require_web_url(std::string_view text, WebUrlSchemes schemes, std::string_view error_key) {
  const std::string key(error_key);
  // Any "#" starts a fragment, an empty one included.
  if (text.find('#') != std::string_view::npos) return fail(key, "fragment");
  Result<ParsedUrl> url = validate_subscription_url(text);
  // The caller's key replaces the inner one, while the detail is kept.
  if (!url) return fail(key, url.error().detail);
  bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && schemes == WebUrlSchemes::kHttpOrHttps);
  if (!scheme_ok) return fail(key, "scheme");
  if (url->host.empty()) return fail(key, "no host");
  if (authority_of(text).find('@') != std::string_view::npos) return fail(key, "user name or password");
  return url;
}

bool is_loopback_http_url(const ParsedUrl& url) {
  return url.scheme == "http" && (url.host == "localhost" || url.host == "127.0.0.1");
}

bool is_secure_redirect_target(const ParsedUrl& start, const ParsedUrl& target) {
  if (target.scheme == "https") return true;
  return is_loopback_http_url(start) && is_loopback_http_url(target) && same_origin(start, target);
}

bool is_refused_provider_address(std::string_view ip) {
  std::string text(ip);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::array<unsigned char, 4> v4{};
  // inet_pton takes just the full dotted form, so a short form such as "127.1" counts as no
  // address here.
  if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1) {
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
    // The /96 forms that carry an IPv4 address in their last four bytes and
    // reach it: mapped (::ffff:0:0/96), translated (::ffff:0:0:0/96), the
    // NAT64 prefixes (64:ff9b::/96, and 64:ff9b:1::/96 of the local-use
    // range) and the old compatible form (::/96, whose ::1 judges as
    // 0.0.0.1 and is not refused).
    static constexpr std::array<std::array<unsigned char, 12>, 5> kEmbedding = {{
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
        {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0},
        {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0x64, 0xFF, 0x9B, 0, 1, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    }};
    bool embeds_v4 = std::any_of(kEmbedding.begin(), kEmbedding.end(), [&](const auto& prefix) {
      return std::memcmp(v6.data(), prefix.data(), prefix.size()) == 0;
    });
    if (!embeds_v4) {
      // The mask keeps the two top bits, completing the ten-bit prefix: febf passes as 0x80, fec0
      // gives 0xC0 and does not.
      bool link_local = v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80;
      return link_local;
    }
    std::memcpy(v4.data(), v6.data() + 12, 4);  // judged as the IPv4 address it carries
  }
  bool unspecified = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
  return unspecified || (v4[0] == 169 && v4[1] == 254);
}

}  // namespace qm
