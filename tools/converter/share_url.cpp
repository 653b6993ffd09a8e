#include "share_url.h"

#include <array>
#include <charconv>

#include "base/strings.h"

namespace qm::converter {
namespace {

// Splits "host:port", "[v6]:port", "host" or "[v6]".
bool split_host_port(std::string_view hostport, ShareUrl& url) {
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    url.host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    url.port = std::string(rest.substr(1));
    return true;
  }
  std::size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') != colon) {
    // A bare IPv6 address without brackets: no port can be told apart.
    url.host = std::string(hostport);
    return true;
  }
  url.host = percent_decode(hostport.substr(0, colon));
  if (colon != std::string_view::npos) url.port = std::string(hostport.substr(colon + 1));
  return true;
}

void parse_query(std::string_view query, ShareUrl& url) {
  for (const std::string& pair : split(query, '&')) {
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = std::string_view(pair).substr(0, eq);
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    url.query.emplace_back(percent_decode(name), percent_decode(value));
  }
}

}  // namespace

std::string ShareUrl::param(std::string_view name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return {};
}

std::string ShareUrl::param(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    if (has_param(name)) return param(name);
  }
  return {};
}

bool ShareUrl::has_param(std::string_view name) const {
  for (const auto& entry : query) {
    if (entry.first == name) return true;
  }
  return false;
}

std::optional<ShareUrl> split_share_url(std::string_view link) {
  std::size_t sep = link.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ShareUrl url;
  url.scheme = lower_ascii(link.substr(0, sep));
  std::string_view rest = link.substr(sep + 3);

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_decode(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parse_query(rest.substr(q + 1), url);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    url.path = std::string(rest.substr(slash));
  }
  if (authority.empty()) return std::nullopt;
  std::string_view hostport = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    hostport = authority.substr(at + 1);
  }
  if (!split_host_port(hostport, url)) return std::nullopt;
  return url;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  static constexpr std::array<signed char, 256> kTable = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    t['+'] = 62;
    t['-'] = 62;
    t['/'] = 63;
    t['_'] = 63;
    return t;
  }();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t digits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    signed char v = kTable[static_cast<unsigned char>(c)];
    if (v < 0 || padding) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (digits % 4 == 1) return std::nullopt;
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<unsigned> parse_uint(std::string_view text, unsigned max) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

bool is_truthy(std::string_view value) {
  std::string v = lower_ascii(value);
  return v == "1" || v == "true" || v == "yes";
}

}  // namespace qm::converter
