/*
 * Turns the two services' answers into ExitIpReport values and normalises what they contain. Both
 * parsers pass the address through canonical_ip, and a missing or malformed address fails the
 * whole report. The country and the geolocation details are optional: each is checked alone and
 * left empty when it doesn't fit, so one bad field can't cost the caller the address. The time in
 * a report is taken when parsing succeeds, not when the request was sent.
 */
#include "probing/exit_ip.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/message_keys.h"
#include "base/utf8.h"

namespace qm::probing {

namespace {

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  // Network byte order: 0x20 and 0x01 make the group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                groups[5] == 0xffff;
  // A mapped address has six hex groups; its last two are written as dotted decimal, so they must
  // not take part in the search for zeros.
  int written = mapped ? 6 : 8;
  // The longest run of two or more zero groups (the first of equal ones).
  int best = -1, best_length = 1;
  // For 2001:db8:0:0:1:0:0:1 the run at group 2 sets the length to 2, and the equal run at group 5
  // does not beat it. Starting from length 1 means a single zero group never wins.
  for (int i = 0; i < written;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < written && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  char piece[8];
  for (int i = 0; i < written;) {
    if (i == best) {
      out += "::";
      i += best_length;
      continue;
    }
    // The "::" already separates its neighbours, so a group after it adds no colon of its own.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    std::snprintf(piece, sizeof piece, "%x", groups[i]);
    out += piece;
    ++i;
  }
  if (mapped) {
    if (!out.ends_with(':')) out += ':';
    char v4[16];
    std::snprintf(v4, sizeof v4, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    out += v4;
  }
  return out;
}

// A member of another type is treated like a missing one, and so is a lookup in something that
// isn't an object.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into `object` and is good only while that lives unchanged.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The first `count` code points of valid UTF-8 (the parser checked it; a
// stray byte would count as one character).
std::string first_chars(std::string_view text, std::size_t count) {
  // `i` counts bytes and `seen` counts characters. The cut therefore falls between characters and
  // never inside one, and a failed decode still moves on by a byte, so the loop ends.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    std::optional<Utf8Char> c = decode_utf8(text.substr(i));
    i += c ? c->length : 1;
  }
  return std::string(text.substr(0, i));
}

std::string clamped_text(const Json& object, std::string_view name) {
  std::optional<std::string> value = string_member(object, name);
  return value ? first_chars(*value, kGeoTextChars) : std::string();
}

// The bound itself is allowed: -90 is a latitude, 91 is not. Numbers sent as strings are refused.
std::optional<double> bounded_degrees(const Json& object, std::string_view name, double bound) {
  const Json* value = member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  double degrees = value->get<double>();
  if (!std::isfinite(degrees) || std::fabs(degrees) > bound) return std::nullopt;
  return degrees;
}

bool is_country(std::string_view code) {
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

}  // namespace

std::optional<std::string> canonical_ip(std::string_view text) {
  std::string s(text);
  if (s.size() > 45 || s.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  // glibc's inet_pton takes exactly four dotted numbers and refuses
  // leading zeros and values over 255.
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return ipv6_text(v6);
  return std::nullopt;
}

std::string rfc3339_utc_now() {
  auto now = std::chrono::system_clock::now();
  auto since_epoch = now.time_since_epoch();
  // floor, not a cast, which would round towards zero: the fraction stays non-negative even for a
  // clock set before 1970.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = base;
  char fraction[32] = "";
  if (nanos != 0) {
    // Takes the shortest of the three widths that loses nothing: 120,000,000 ns gives ".120",
    // 120,500,000 ns gives ".120500".
    if (nanos % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", nanos / 1'000);
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
    }
  }
  return out + fraction + "+00:00";
}

// Missing numbers are written as null, so the members are the same in each answer.
Json GeoDetails::to_json() const {
  return {{"asn", asn ? Json(*asn) : Json()},
          {"isp", isp},
          {"organization", organization},
          {"region", region},
          {"city", city},
          {"timezone", timezone},
          {"latitude", latitude ? Json(*latitude) : Json()},
          {"longitude", longitude ? Json(*longitude) : Json()}};
}

Json ExitIpReport::to_json() const {
  return {{"ip", ip},
          {"country", country},
          {"viaProxy", via_proxy},
          {"checkedAt", checked_at},
          {"geo", geo ? geo->to_json() : Json()},
          {"source", source}};
}

Result<ExitIpReport> parse_exit_ip(std::string_view text, bool via_proxy) {
  std::optional<std::string_view> ip_line;
  std::optional<std::string_view> loc_line;
  std::size_t start = 0;
  // `<=` lets the loop handle empty text and the empty rest after a final newline; the break on
  // the last line ends it.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A CR is dropped only as part of CR LF. On an unterminated last line it stays, and "loc=DE"
    // with a CR then gives no country.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!ip_line && line.starts_with("ip=")) ip_line = line.substr(3);
    if (!loc_line && line.starts_with("loc=")) loc_line = line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!ip_line) return fail(keys::kExitIpMissing);
  std::optional<std::string> ip = canonical_ip(*ip_line);
  if (!ip) return fail(keys::kExitIpInvalid);
  std::string country;
  // Six is "loc=" plus two letters. Only the first "loc=" line counts, so a bad one is not
  // replaced by a later good one.
  if (loc_line && loc_line->size() == 6 && is_country(loc_line->substr(4))) country = std::string(loc_line->substr(4));
  return ExitIpReport{*ip, country, via_proxy, rfc3339_utc_now(), std::nullopt, "Cloudflare"};
}

Result<ExitIpReport> parse_geo_info(std::string_view bytes, bool via_proxy) {
  Result<Json> parsed = parse_json_strict(bytes, JsonLimits{.max_depth = 16, .allow_duplicate_members = true});
  if (!parsed) return fail(keys::kGeoDataInvalid, parsed.error().detail);
  const Json& doc = *parsed;
  const Json* success = member(doc, "success");
  // Needs the JSON value true; the string "true" is refused. This comes before the address, so a
  // refusing answer is reported as unavailable even if it carries one.
  if (!success || !success->is_boolean() || !success->get<bool>()) return fail(keys::kGeoUnavailable);
  std::optional<std::string> ip_text = string_member(doc, "ip");
  if (!ip_text) return fail(keys::kExitIpMissing);
  std::optional<std::string> ip = canonical_ip(*ip_text);
  if (!ip) return fail(keys::kExitIpInvalid);
  std::string country = string_member(doc, "country_code").value_or("");
  if (!is_country(country)) country.clear();

  GeoDetails geo;
  // A null value stands in for a missing "connection". The lookups treat it as having no members,
  // which leaves the number and both names empty.
  static const Json kNothing;
  const Json* connection = member(doc, "connection");
  const Json& conn = connection ? *connection : kNothing;
  if (const Json* asn = member(conn, "asn"); asn && asn->is_number_integer()) {
    // The range is checked before the narrowing cast, which would turn 4,294,967,296 into 0. The
    // signed branch keeps out negatives such as -1.
    bool fits = asn->is_number_unsigned() ? asn->get<std::uint64_t>() <= 0xFFFFFFFFull : asn->get<std::int64_t>() >= 0;
    if (fits) geo.asn = static_cast<std::uint32_t>(asn->get<std::uint64_t>());
  }
  geo.isp = clamped_text(conn, "isp");
  geo.organization = clamped_text(conn, "org");
  geo.region = clamped_text(doc, "region");
  geo.city = clamped_text(doc, "city");
  const Json* timezone = member(doc, "timezone");
  // A "timezone" that is a plain string has no "id" and gives empty text.
  geo.timezone = timezone ? clamped_text(*timezone, "id") : std::string();
  geo.latitude = bounded_degrees(doc, "latitude", 90);
  geo.longitude = bounded_degrees(doc, "longitude", 180);
  return ExitIpReport{*ip, country, via_proxy, rfc3339_utc_now(), std::move(geo), "IPWHOIS"};
}

}  // namespace qm::probing
