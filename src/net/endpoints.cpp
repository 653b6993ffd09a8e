/*
 * Turns a JSON object into an Endpoints value and back, driven by one table that ties each
 * member's name to its check, reader and writer. Loading goes from an environment variable to a
 * file, then through the strict parser to the table's reader for each member present; members left
 * out keep their defaults. The first unknown or refused member fails the whole load with an error
 * that names the source and the member.
 */
#include "net/endpoints.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/message_keys.h"
#include "net/url_check.h"
#include "platform/file_read.h"

#ifndef QUENMOOR_UPDATE_ENDPOINT
#define QUENMOOR_UPDATE_ENDPOINT ""
#endif

namespace qm {
namespace {

constexpr std::size_t kMaxHostNameBytes = 253;

// Picks the check for a string value. kPort has none there, because the integer overload of
// read_value checks the range itself.
enum class Kind { kUrl, kOptionalUrl, kHostName, kCaFile, kPort, kKeyText };

constexpr std::size_t kMaxKeyBytes = 1024;

// Builds a detail such as: path: member "traceUrl": expected a string. An empty member drops the
// middle part, for errors that concern the whole document.
std::unexpected<Error> invalid(std::string_view source, std::string_view member, std::string_view why) {
  std::string detail = std::string(source) + ": ";
  if (!member.empty()) detail += "member \"" + std::string(member) + "\": ";
  return fail(keys::kEndpointsInvalid, detail + std::string(why));
}

// Checks length and characters only, not the structure of labels. The colon is let through, so
// "::1" passes too.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostNameBytes) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The reason a value of `kind` is refused, or empty when it passes.
std::string refusal(const std::string& value, Kind kind) {
  switch (kind) {
    case Kind::kUrl:
      return is_http_url(value) ? "" : "not an http or https URL";
    case Kind::kOptionalUrl:
      return value.empty() || is_http_url(value) ? "" : "not empty and not an http or https URL";
    case Kind::kHostName:
      return is_host_name(value) ? "" : "not a host name";
    case Kind::kPort:
      return "";
    case Kind::kKeyText:
      if (value.size() > kMaxKeyBytes) return "longer than " + std::to_string(kMaxKeyBytes) + " bytes";
      // Unsigned, so that bytes from 0x80 up compare as large values and pass; as negative chars
      // they would fall under 0x20 and be refused.
      for (unsigned char c : value) {
        if (c <= 0x20 || c == 0x7F) return "white space or a control character";
      }
      return "";
    case Kind::kCaFile: {
      if (value.empty()) return "";
      std::filesystem::path path(value);
      if (!path.is_absolute()) return "not an absolute path";
      std::error_code ec;
      // With the error code a path that cannot be examined gives false and is refused, where the
      // other overload would throw.
      if (!std::filesystem::is_regular_file(path, ec)) return "not a readable file";
      return "";
    }
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return "unknown kind";
}

Status read_value(const Json& value, std::string_view source, std::string_view member, Kind kind,
                  std::string& out) {
  if (!value.is_string()) return invalid(source, member, "expected a string");
  std::string why = refusal(value.get<std::string>(), kind);
  if (!why.empty()) return invalid(source, member, why);
  // Written only after the check has passed, so a refused value leaves `out` as it was.
  out = value.get<std::string>();
  return {};
}

Status read_value(const Json& value, std::string_view source, std::string_view member, Kind,
                  std::uint16_t& out) {
  // The type test comes first, so the conversions see only non-negative integers. The range is
  // checked at 64 bits, before narrowing: 65537 cast to 16 bits would become port 1.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 || value.get<std::uint64_t>() > 65535) {
    return invalid(source, member, "expected a port number 1..65535");
  }
  out = static_cast<std::uint16_t>(value.get<std::uint64_t>());
  return {};
}

template <std::size_t N>
Status read_value(const Json& value, std::string_view source, std::string_view member, Kind kind,
                  std::array<std::string, N>& out) {
  if (!value.is_array() || value.size() != N) {
    return invalid(source, member, "expected an array of " + std::to_string(N) + " strings");
  }
  // Filled aside and moved over at the end, so a bad item cannot leave `out` half replaced. The
  // count must be exactly N.
  std::array<std::string, N> items;
  for (std::size_t i = 0; i < N; ++i) {
    // Names the item in the error, such as delayCheckUrls[1].
    std::string item_name = std::string(member) + "[" + std::to_string(i) + "]";
    RETURN_IF_ERROR(read_value(value[i], source, item_name, kind, items[i]));
  }
  out = std::move(items);
  return {};
}

// One row of the table. The lambdas capture nothing, so they convert to plain function pointers.
struct MemberSpec {
  std::string_view name;
  Kind kind;
  Status (*read)(const Json&, std::string_view source, std::string_view name, Kind, Endpoints&);
  Json (*write)(const Endpoints&);
};

// The field's type picks the read_value overload at compile time: string, port or array. Reader
// and writer are made from the same field, so they cannot drift apart.
#define QM_ENDPOINT_MEMBER(json_name, kind, field)                                                 \
  MemberSpec {                                                                                     \
    json_name, kind,                                                                               \
        [](const Json& v, std::string_view s, std::string_view n, Kind k, Endpoints& e) -> Status { \
          return read_value(v, s, n, k, e.field);                                                  \
        },                                                                                         \
        [](const Endpoints& e) { return Json(e.field); }                                           \
  }

// These names are the file format: renaming one makes files that use the old name fail as unknown
// members. A field without a row here is neither read nor written.
const MemberSpec kMembers[] = {
    QM_ENDPOINT_MEMBER("egressCheckUrls", Kind::kUrl, egress_check_urls),
    QM_ENDPOINT_MEMBER("delayCheckUrls", Kind::kUrl, delay_check_urls),
    QM_ENDPOINT_MEMBER("speedDownloadUrls", Kind::kUrl, speed_download_urls),
    QM_ENDPOINT_MEMBER("speedUploadUrl", Kind::kUrl, speed_upload_url),
    QM_ENDPOINT_MEMBER("traceUrl", Kind::kUrl, trace_url),
    QM_ENDPOINT_MEMBER("traceIpv6Url", Kind::kUrl, trace_ipv6_url),
    QM_ENDPOINT_MEMBER("geoIpUrl", Kind::kUrl, geo_ip_url),
    QM_ENDPOINT_MEMBER("dnsCheckNames", Kind::kHostName, dns_check_names),
    QM_ENDPOINT_MEMBER("updateManifestUrl", Kind::kOptionalUrl, update_manifest_url),
    QM_ENDPOINT_MEMBER("caFile", Kind::kCaFile, ca_file),
    QM_ENDPOINT_MEMBER("updatePublicKey", Kind::kKeyText, update_public_key),
    QM_ENDPOINT_MEMBER("tunServicePort", Kind::kPort, tun_service_port),
};

#undef QM_ENDPOINT_MEMBER

// Exact, case-sensitive match; nullptr for a name not in the table.
const MemberSpec* find_member(std::string_view name) {
  for (const MemberSpec& m : kMembers) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

std::string default_update_manifest_url() { return QUENMOOR_UPDATE_ENDPOINT; }

bool is_http_url(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    // A bracket that closes at index 1 is "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
    host = authority.substr(1, close - 1);
    if (!rest.empty() && port.empty()) return false;
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so an IPv6 address without brackets is refused: "fe80::1" leaves
    // ":1" as the port, which is no number.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so "80x" yields 80 and only the
    // end pointer shows the leftover. A number too large for the type sets ec.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
  }
  return true;
}

Result<Endpoints> parse_endpoints(std::string_view json_text, std::string_view source) {
  Result<Json> doc = parse_json_strict(json_text, JsonLimits{.max_depth = 4});
  if (!doc) return invalid(source, "", doc.error().detail);
  if (!doc->is_object()) return invalid(source, "", "not a JSON object");
  // Starts from the defaults; the loop overwrites only what the document names.
  Endpoints endpoints;
  for (const auto& [name, value] : doc->items()) {
    const MemberSpec* member = find_member(name);
    if (member == nullptr) return invalid(source, name, "unknown member");
    RETURN_IF_ERROR(member->read(value, source, member->name, member->kind, endpoints));
  }
  return endpoints;
}

Result<Endpoints> load_endpoints_file(const std::string& path) {
  // A test hands the file in; it may be a link to one elsewhere.
  auto text = platform::read_regular_file(path, kMaxEndpointsFileBytes, platform::FinalLink::kFollow);
  // A failed read comes back under the same error key as bad content, with the path as its source.
  if (!text) return invalid(path, "", text.error().text);
  return parse_endpoints(*text, path);
}

Result<Endpoints> load_endpoints() {
  const char* path = std::getenv(kEndpointsEnv.data());
  // Unset and empty both mean the defaults and are not an error.
  if (path == nullptr || *path == '\0') return Endpoints{};
  return load_endpoints_file(path);
}

Endpoints endpoints_in_force() {
  Result<Endpoints> loaded = load_endpoints();
  // A failure is dropped and yields the defaults throughout, not the members read before the bad
  // one. Use load_endpoints where the error has to be reported.
  return loaded ? std::move(*loaded) : Endpoints{};
}

Json endpoints_to_json(const Endpoints& endpoints) {
  Json out = Json::object();
  // Writes every row, defaults included, under the names the parser accepts.
  for (const MemberSpec& m : kMembers) out[std::string(m.name)] = m.write(endpoints);
  return out;
}

}  // namespace qm
