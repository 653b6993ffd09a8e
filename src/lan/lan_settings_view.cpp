/*
 * Converts the LAN settings between the service's config, LanSettingsView and JSON. settings_view
 * and settings_json lead outward; read_settings_view leads back and takes either an object looked
 * up by key or an array read by position. Both forms are reduced to six pointers in kFields order,
 * so from_values holds the type checks for both, and the first field that fails ends the read.
 */
#include "lan/lan_settings_view.h"

#include <array>
#include <limits>
#include <string_view>

#include "host/args.h"
#include "lan/lan_frame.h"

namespace qm::lan {

namespace {

// The order is a contract: it is the element order of the array form, and from_values picks each
// value by its index here. Reordering one without the other would swap settings.
constexpr std::array<std::string_view, 6> kFields = {"alias",          "discoverable",   "acceptIncoming",
                                                     "autoAcceptTrusted", "defaultSaveDir", "maxConcurrent"};

Result<std::uint32_t> read_u32(const Json& value) {
  ASSIGN_OR_RETURN(std::uint64_t n, host::ArgConverter<std::uint64_t>::convert(value));
  // Checked before the cast, which would wrap: 4294967295 passes, while 4294967296 fails instead
  // of becoming 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return fail("invalid value: integer `" + std::to_string(n) + "`, expected u32");
  }
  return static_cast<std::uint32_t>(n);
}

// The six values in field order, whichever form carried them.
Result<LanSettingsView> from_values(const std::array<const Json*, 6>& v) {
  LanSettingsView view;
  ASSIGN_OR_RETURN(view.alias, host::ArgConverter<std::string>::convert(*v[0]));
  ASSIGN_OR_RETURN(view.discoverable, host::ArgConverter<bool>::convert(*v[1]));
  ASSIGN_OR_RETURN(view.accept_incoming, host::ArgConverter<bool>::convert(*v[2]));
  ASSIGN_OR_RETURN(view.auto_accept_trusted, host::ArgConverter<bool>::convert(*v[3]));
  ASSIGN_OR_RETURN(view.default_save_dir, host::ArgConverter<std::string>::convert(*v[4]));
  ASSIGN_OR_RETURN(view.max_concurrent, read_u32(*v[5]));
  return view;
}

}  // namespace

LanSettingsView settings_view(const LanServiceConfig& config) {
  // A larger max_concurrent is capped, not wrapped: 4294967296 gives 4294967295, where a bare cast
  // would give 0.
  return LanSettingsView{config.alias,
                         config.discoverable,
                         config.accept_incoming,
                         config.auto_accept,
                         path_text(config.receive_dir),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(
                             config.max_concurrent, std::numeric_limits<std::uint32_t>::max()))};
}

Json settings_json(const LanSettingsView& view) {
  return Json{{"alias", view.alias},
              {"discoverable", view.discoverable},
              {"acceptIncoming", view.accept_incoming},
              {"autoAcceptTrusted", view.auto_accept_trusted},
              {"defaultSaveDir", view.default_save_dir},
              {"maxConcurrent", view.max_concurrent}};
}

Result<LanSettingsView> read_settings_view(const Json& value) {
  std::array<const Json*, 6> values{};
  if (value.is_array()) {
    if (value.size() != kFields.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct LanSettingsView with 6 elements");
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) values[i] = &value[i];
    return from_values(values);
  }
  if (!value.is_object()) {
    return fail("invalid type: " + host::describe_json_type(value) + ", expected struct LanSettingsView");
  }
  // Presence is checked for all six keys before a value is converted, so a missing field is
  // reported ahead of a wrongly typed one. Keys outside kFields are ignored.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = value.find(std::string(kFields[i]));
    if (it == value.end()) return fail("missing field `" + std::string(kFields[i]) + "`");
    values[i] = &*it;
  }
  return from_values(values);
}

}  // namespace qm::lan
