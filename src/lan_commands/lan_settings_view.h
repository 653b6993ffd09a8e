#pragma once

// The LAN settings as the front end reads and sends them.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "lan_service/lan_service.h"

namespace qm::lan {

struct LanSettingsView {
  std::string alias;
  bool discoverable = true;
  bool accept_incoming = true;
  bool auto_accept_trusted = false;
  std::string default_save_dir;
  std::uint32_t max_concurrent = 2;
  bool operator==(const LanSettingsView&) const = default;
};

// From the configuration alone.
LanSettingsView settings_view(const LanServiceConfig& config);
Json settings_json(const LanSettingsView& view);

// The `settings` argument: an object with all six members (unknown ones are
// ignored) or an array of the six values in the order above. The error's key
// is the reason, e.g. "missing field `alias`".
Result<LanSettingsView> read_settings_view(const Json& value);

}  // namespace qm::lan
