#pragma once

// The exit address reports and their parsers: the Cloudflare trace's
// "key=value" lines and the IP geolocation service's JSON. Pure functions
// over their input and the system clock; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::probing {

inline constexpr std::size_t kNetworkInfoBodyLimit = 65'536;
inline constexpr std::size_t kGeoTextChars = 160;

struct GeoDetails {
  std::optional<std::uint32_t> asn;
  std::string isp;
  std::string organization;
  std::string region;
  std::string city;
  std::string timezone;
  std::optional<double> latitude;
  std::optional<double> longitude;
  Json to_json() const;
};

struct ExitIpReport {
  std::string ip;        // canonical text
  std::string country;   // two upper-case letters, or empty
  bool via_proxy = false;
  std::string checked_at;  // RFC 3339, UTC, "+00:00"
  std::optional<GeoDetails> geo;  // set when the geolocation service answered
  std::string source;    // "IPWHOIS" or "Cloudflare"
  Json to_json() const;
};

// The canonical text of an IPv4 address in dotted decimal (four numbers
// 0..255, at most three digits, no leading zeros) or an IPv6 address in
// RFC 4291 form: dotted decimal, or RFC 5952 (lower case, the longest run of
// two or more zero groups as "::", IPv4-mapped addresses with their IPv4
// tail). Nothing else (spaces, brackets, zones) is an address.
std::optional<std::string> canonical_ip(std::string_view text);

// The current time of the system clock as RFC 3339 in UTC: a fraction of 3,
// 6 or 9 digits only when the sub-second part is not zero, and "+00:00".
std::string rfc3339_utc_now();

// The trace answer: the first "ip=" line's address and the first "loc="
// line's country when it is two upper-case letters. Errors:
// "native.exitIpMissing", "native.exitIpInvalid".
Result<ExitIpReport> parse_exit_ip(std::string_view text, bool via_proxy);

// The geolocation answer (at most kNetworkInfoBodyLimit bytes, nesting
// bounded). Errors: "native.geoDataInvalid" (not JSON), "native.geoUnavailable"
// ("success" not true), "native.exitIpMissing", "native.exitIpInvalid".
// Every detail is checked on its own: a bad one is left empty or null.
Result<ExitIpReport> parse_geo_info(std::string_view bytes, bool via_proxy);

}  // namespace qm::probing
