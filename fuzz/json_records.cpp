// The strict JSON reader and the strict records built on it: the settings
// store's keys and values, the network settings file and the profile's
// validation against them (every name of what it keeps folded as the core
// reads names).

#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "config_policy/member_names.h"
#include "fuzz_input.h"
#include "settings/network_settings.h"
#include "settings/profile.h"
#include "settings/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, text] = qm::fuzz::split_input(data, size, 4);
  switch (choice) {
    case 0: {
      auto value = qm::parse_json_strict(text);
      // What was read is written back as text and read again unchanged.
      if (value) {
        auto again = qm::parse_json_strict(qm::dump_json(*value));
        if (!again || *again != *value) __builtin_trap();
      }
      (void)qm::find_id_member(text);
      break;
    }
    case 1: {
      auto settings = qm::parse_network_settings(text);
      if (settings) {
        auto again = qm::parse_network_settings(qm::network_settings_text(*settings));
        if (!again) __builtin_trap();
      }
      break;
    }
    case 2: {
      auto checked = qm::validate_core_config(text, qm::NetworkSettings{});
      // What the core is handed names every option as the core reads it,
      // so no later exact comparison can miss one spelt otherwise.
      if (checked) {
        qm::Json folded = *checked;
        if (!qm::fold_member_names(folded) || folded != *checked) __builtin_trap();
      }
      break;
    }
    default:
      (void)qm::validate_settings_key(text);
      break;
  }
  return 0;
}
