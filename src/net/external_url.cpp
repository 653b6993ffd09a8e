/*
 * Turns the text of a link into one normal form, or gives nothing when it is not an acceptable
 * http, https or tg link. normalize_external_url checks the bytes, then cuts the text from left to
 * right into scheme, authority and tail, and joins the serialised pieces. A nullopt from the
 * scheme or authority step ends the whole call, while the tail is encoded and cannot fail. The
 * `special` flag, true for http and https, is passed down and selects backslash as a separator,
 * the domain and IPv4 host rules and the query's encoding set.
 */
#include "net/external_url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/percent.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qm {

namespace {

// The parts of the URL Standard's basic URL parser that the three allowed
// schemes reach, with no base URL and no state override.

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_value(c) >= 0; }

// Valid UTF-8 without C0 controls, DEL or C1 controls.
bool clean_utf8(std::string_view text) {
  while (!text.empty()) {
    std::optional<Utf8Char> c = decode_utf8(text);
    // Tabs and line breaks are refused here, where the URL Standard would drop them, so the
    // parsers below do not meet them in raw form. Percent-encoded ones can still appear once a
    // host is decoded.
    if (!c || c->value < 0x20 || (c->value >= 0x7F && c->value <= 0x9F)) return false;
    text.remove_prefix(c->length);
  }
  return true;
}

// Returns at least one part, even for empty text, so callers may use back() directly. Empty parts
// are kept: "1.2." gives "1", "2" and "". The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// -- IPv4 ------------------------------------------------------------------

constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;  // far above any valid value

// Reads "0x" as hexadecimal and another leading zero as octal, so "010" is 8. A bare "0x" has no
// digits left and counts as 0, but an empty part is refused.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    // 99 is above each radix, so a character that is no hex digit fails the same test as a digit
    // too large for the radix.
    int digit = is_hex(c) ? hex_value(c) : 99;
    if (digit >= radix) return std::nullopt;
    // Capping at each step keeps long input from overflowing 64 bits. A capped value is still
    // above 32 bits, so parse_ipv4 refuses it by its range checks.
    value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), kNumberCap);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. A host such as "a.0x1" then fails in parse_ipv4
// instead of passing as a domain name.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Needed besides the number parser: "09" is all digits but not valid octal, and it must still
  // count as a number so that the host is refused.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave. "127.1" has two parts, so the last must be
  // below 2^24, and the result is 127.0.0.1. With four parts the limit is 256.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// -- IPv6 ------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address ("::ffff:1.2.3.4"), starting at
// `p`; fills two pieces from `piece` on. False when malformed.
bool parse_embedded_ipv4(std::string_view input, std::size_t p, Ipv6& address, std::size_t piece) {
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  // The tail fills two of the eight pieces, so it can start at index 6 at the latest.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (p < input.size()) {
    if (numbers_seen > 0) {
      if (at(p) != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (!is_digit(at(p))) return false;
    std::optional<unsigned> value;
    while (is_digit(at(p))) {
      unsigned digit = static_cast<unsigned>(at(p) - '0');
      if (value && *value == 0) return false;  // no leading zeros
      value = value ? *value * 10 + digit : digit;
      if (*value > 255) return false;
      ++p;
    }
    // Two numbers share one 16-bit piece: 1 and then 2 give 0x0102. The index therefore moves on
    // only after the second and fourth number.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// Moves the pieces after a "::" to the end of the address.
void expand_compression(Ipv6& address, std::size_t piece, std::size_t compress) {
  // Swaps from the back, so the zeros end up in the gap. For "1::2" the pieces are 1, 0, 2 with
  // `compress` 2; one swap exchanges index 2 with index 7.
  std::size_t swaps = piece - compress;
  piece = 7;
  while (piece != 0 && swaps > 0) {
    std::swap(address[piece], address[compress + swaps - 1]);
    --piece;
    --swaps;
  }
}

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece at once, and `compress` is the index just after it. A second
    // "::" is refused because `compress` is already set.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The digits before the dot were read as hex, so the embedded parser goes back to the first
      // of them and reads them as decimal.
      if (length == 0 || !parse_embedded_ipv4(input, p - length, address, piece)) return std::nullopt;
      piece += 2;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no piece after it.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      // Also catches a fifth hex digit, because the loop above stops after four.
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    expand_compression(address, piece, *compress);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and starting from length 1 leaves a
    // lone zero piece written as "0".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written its colon, so one more makes "::". At the
      // start of the address both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// -- Hosts -----------------------------------------------------------------

bool is_forbidden_host_char(char c) {
  // The null byte is tested on its own because the view built from the literal does not contain
  // it.
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || std::string_view(" #/:<>?@[\\]^|").find(c) !=
                                                                  std::string_view::npos;
}

bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails here as well, so the text has at least two characters when the brackets are
    // cut off.
    if (input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_char(c)) return std::nullopt;
    }
    return percent_encode(input, percent_sets::kC0Control);
  }
  // Decoding comes before the checks, so an escaped character is judged as what it stands for:
  // "ex%61mple.COM" becomes "example.com", while "%2F" becomes a slash and is refused.
  std::string domain = lower_ascii(percent_decode(input));
  // Converting international names needs the full IDNA tables; links the
  // client opens name ASCII hosts, so anything else is refused.
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80 || is_forbidden_domain_char(c)) return std::nullopt;
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// -- Paths -----------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
// Dots may be percent-encoded in either case, so "%2E." steps up a level just as ".." does.
bool is_double_dot(std::string_view s) {
  std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// `raw` starts with a separator (or is empty); the result is the serialised
// path.
std::string parse_path(std::string_view raw, bool special) {
  std::vector<std::string> segments;
  if (raw.empty()) return special ? "/" : "";
  raw.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < raw.size() && raw[end] != '/' && !(special && raw[end] == '\\')) ++end;
    std::string_view segment = raw.substr(start, end - start);
    bool last = end == raw.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/b/.."
      // becomes "/a/". Above the root there is nothing to remove, and ".." has no further effect.
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, percent_sets::kPath));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out;
}

// An empty string means that no port is written, for "example.com:" or a scheme's default port;
// nullopt means the port is malformed.
std::optional<std::string> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::string();
  std::uint32_t port = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value cannot overflow however long the text is.
    if (port > 65535) return std::nullopt;
  }
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) return std::string();
  return ":" + std::to_string(port);
}

// The scheme, lower-cased, when `text` starts with one and a colon.
std::optional<std::string> parse_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return std::nullopt;
  return lower_ascii(text.substr(0, colon));
}

// Host and port as serialised ("example.com:8080"), or none. A user name or
// password is refused; "@" or ":@" alone leave both empty and pass.
std::optional<std::string> parse_authority(std::string_view authority, const std::string& scheme, bool special) {
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::size_t port_at = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" only the last one starts the
  // port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size() && port_at == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) port_at = i;
  }
  std::string_view host_text = authority.substr(0, port_at);
  if (host_text.empty()) return std::nullopt;
  std::optional<std::string> host = parse_host(host_text, special);
  if (!host || host->empty()) return std::nullopt;
  std::optional<std::string> port =
      port_at == std::string_view::npos ? std::string() : parse_port(authority.substr(port_at + 1), scheme);
  if (!port) return std::nullopt;
  return *host + *port;
}

// Path, query and fragment as serialised; `rest` starts after the authority.
std::string parse_tail(std::string_view rest, bool special) {
  // The fragment is cut off first, because a "?" after "#" belongs to it. The optionals tell an
  // empty part from an absent one, so "/a?" keeps its question mark.
  std::optional<std::string_view> fragment;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string out = parse_path(rest, special);
  if (query) out += "?" + percent_encode(*query, special ? percent_sets::kSpecialQuery : percent_sets::kQuery);
  if (fragment) out += "#" + percent_encode(*fragment, percent_sets::kFragment);
  return out;
}

}  // namespace

std::optional<std::string> normalize_external_url(std::string_view text) {
  if (text.size() > kMaxExternalUrlBytes || !clean_utf8(text)) return std::nullopt;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);

  std::optional<std::string> scheme = parse_scheme(text);
  if (!scheme) return std::nullopt;
  bool special = *scheme == "http" || *scheme == "https";
  if (!special && *scheme != "tg") return std::nullopt;
  // Lower-casing does not change the length, so the size of the scheme plus one skips it and its
  // colon in the original text.
  std::string_view rest = text.substr(scheme->size() + 1);

  // Web schemes take any run of slashes and backslashes before the host; a
  // "tg" link has a host only after exactly "//".
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
  }
  // find_first_of gives npos when no path, query or fragment follows; min turns that into the end
  // of the text.
  std::size_t auth_end = std::min(rest.find_first_of(special ? "/\\?#" : "/?#"), rest.size());
  std::optional<std::string> authority = parse_authority(rest.substr(0, auth_end), *scheme, special);
  if (!authority) return std::nullopt;
  return *scheme + "://" + *authority + parse_tail(rest.substr(auth_end), special);
}

}  // namespace qm
