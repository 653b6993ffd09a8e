/*
 * Reads loosely typed fields of Clash proxy objects and builds a TlsSpec from them. The field
 * helpers answer empty, false or null for a missing or unsuitable value, so clash_tls can chain
 * them without checks of its own. It answers none for settings it will not carry over, rather than
 * dropping them silently.
 */
#include "clash_fields.h"

#include "base/strings.h"
#include "share_url.h"

namespace qm::converter {

// Numbers become text, so a short id written as 12 reads as "12"; fractions and booleans give
// empty. Unsigned is tested first because is_number_integer is true for it too, and a value above
// the signed range would turn negative.
std::string field_text(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return {};
}

bool field_flag(const Json& object, const char* name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  if (it == object.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && is_truthy(it->get<std::string>());
}

// The reference points into `object` or to the shared null, so `object` must outlive it; do not
// pass a temporary.
const Json& field_member(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::vector<std::string> field_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) return split_list(value.get<std::string>());
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<TlsSpec> clash_tls(const Json& p) {
  // Not the `client-fingerprint` read further down: any value here gives up the whole spec.
  if (!field_text(p, "fingerprint").empty()) return std::nullopt;
  TlsSpec tls;
  tls.server_name = field_text(p, "servername");
  if (tls.server_name.empty()) tls.server_name = field_text(p, "sni");
  tls.insecure = field_flag(p, "skip-cert-verify");
  tls.alpn = field_list(field_member(p, "alpn"));
  tls.fingerprint = field_text(p, "client-fingerprint");
  // Without reality-opts this is null, and both fields below come out empty.
  const Json& reality = field_member(p, "reality-opts");
  tls.reality_public_key = field_text(reality, "public-key");
  tls.reality_short_id = field_text(reality, "short-id");
  tls.disable_sni = field_flag(p, "disable-sni");
  // A custom CA given inline is what sing-box's `certificate` trusts; one
  // given as a file name is never carried into the core's configuration.
  if (std::string ca = field_text(p, "ca-str"); !ca.empty()) {
    // One entry for each line of the certificate text, trimmed and without blank lines.
    for (const std::string& line : split(ca, '\n')) {
      if (std::string_view kept = trim(line); !kept.empty()) tls.certificate.emplace_back(kept);
    }
  }
  const Json& ech = field_member(p, "ech-opts");
  // Other ECH options count only when it is enabled. An empty config passes and is stored empty;
  // one that is_ech_config rejects gives none.
  if (ech.is_object() && field_flag(ech, "enable")) {
    if (!field_text(ech, "query-server-name").empty()) return std::nullopt;
    std::string config = field_text(ech, "config");
    if (!config.empty() && !is_ech_config(config)) return std::nullopt;
    tls.ech_config = config;
  }
  return tls;
}


}  // namespace qm::converter
