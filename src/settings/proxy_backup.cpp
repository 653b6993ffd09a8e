/*
 * Converts the saved proxy values to and from their JSON file text. Writing builds the text in a
 * fixed member order, while reading parses strictly and accepts the members in whatever order they
 * come. Each failure while reading carries the same message key, with a detail naming the cause,
 * and no partly filled record is returned.
 */
#include "settings/proxy_backup.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/message_keys.h"

namespace qm {

namespace {

constexpr const char* kInvalidKey = keys::kProxyBackupInvalid;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Missing and null both give an empty optional, whereas an empty string stays a present value.
// Presence is tested first because indexing a const object needs an existing member.
Result<std::optional<std::string>> text_member(const Json& doc, const char* name) {
  if (!doc.contains(name) || doc[name].is_null()) return std::optional<std::string>();
  if (!doc[name].is_string()) return fail(kInvalidKey, fmt::format("{} is not a text", name));
  return std::optional<std::string>(doc[name].get<std::string>());
}

Result<std::uint64_t> unsigned_member(const Json& doc, const char* name, std::uint64_t max) {
  const Json& value = doc[name];
  if (!value.is_number_unsigned()) return fail(kInvalidKey, fmt::format("{} is not a whole number >= 0", name));
  std::uint64_t n = value.get<std::uint64_t>();
  if (n > max) return fail(kInvalidKey, fmt::format("{} {} is out of range", name, n));
  return n;
}

}  // namespace

std::string serialize_proxy_backup(const ProxyBackup& backup) {
  // Written by hand: the members keep this order, not the byte order a JSON
  // object would give them.
  std::string text = fmt::format(
      R"({{"owned_port":{},"enabled":{},"server":{},"override_hosts":{},"auto_config_url":{})", backup.owned_port,
      backup.enabled, dump_json(optional_text(backup.server)), dump_json(optional_text(backup.override_hosts)),
      dump_json(optional_text(backup.auto_config_url)));
  // Inserted as it stands, without quoting or checking, so it must already be valid JSON text.
  if (backup.desktop_entries) text += R"(,"desktop_entries":)" + *backup.desktop_entries;
  return text + "}";
}

Result<ProxyBackup> parse_proxy_backup(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(kInvalidKey, parsed.error().detail);
  const Json& doc = *parsed;
  if (!doc.is_object()) return fail(kInvalidKey, "not an object");
  ProxyBackup backup;
  if (doc.contains("owned_port")) {
    // The range check comes before the narrowing cast, which would turn 65536 into port 0.
    ASSIGN_OR_RETURN(std::uint64_t port, unsigned_member(doc, "owned_port", 65535));
    backup.owned_port = static_cast<std::uint16_t>(port);
  }
  if (!doc.contains("enabled")) return fail(kInvalidKey, "enabled is missing");
  ASSIGN_OR_RETURN(std::uint64_t enabled, unsigned_member(doc, "enabled", 0xFFFFFFFFu));
  backup.enabled = static_cast<std::uint32_t>(enabled);
  ASSIGN_OR_RETURN(backup.server, text_member(doc, "server"));
  ASSIGN_OR_RETURN(backup.override_hosts, text_member(doc, "override_hosts"));
  ASSIGN_OR_RETURN(backup.auto_config_url, text_member(doc, "auto_config_url"));
  if (doc.contains("desktop_entries") && !doc["desktop_entries"].is_null()) {
    if (!doc["desktop_entries"].is_object()) return fail(kInvalidKey, "desktop_entries is not an object");
    // Kept as re-serialised text, so `{ "a": 1 }` is stored as `{"a":1}`.
    backup.desktop_entries = dump_json(doc["desktop_entries"]);
  }
  return backup;
}

}  // namespace qm
