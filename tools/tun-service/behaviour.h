#pragma once

// The stand-in TUN service's knobs, from the JSON file named by
// QUENMOOR_TUN_SERVICE_BEHAVIOUR (never from the client). The file is read
// once at start for the port and the state directory, and consulted for every
// connection (read again once its folder changed), so a test can switch
// faults while the service runs.
//
//   {"port": 47653, "state_dir": "/path", "ready_delay_ms": 300,
//    "serve_after_install": true, "protection_error": "text",
//    "fault": "never_reply", "fault_actions": ["status"], "drip_interval_ms": 1000}
//
// Faults (each applies to the actions in "fault_actions", all when absent):
//   timing:  never_reply, close_after_read, drip
//   framing: length_27, length_over, wrong_aad, wrong_key
//   content: uppercase_id, protocol_3, running_missing, running_number,
//            duplicate_member, trailing_bytes, extra_member, session_null,
//            error_empty, digests_uppercase, digests_missing

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"

namespace qm::standin {

inline constexpr const char* kBehaviourVariable = "QUENMOOR_TUN_SERVICE_BEHAVIOUR";

struct Behaviour {
  std::uint16_t port = 47653;
  std::filesystem::path state_dir;
  std::chrono::milliseconds ready_delay{300};
  bool serve_after_install = true;
  std::optional<std::string> protection_error;
  std::string fault;                    // empty: none
  std::set<std::string> fault_actions;  // empty: every action
  std::chrono::milliseconds drip_interval{1000};

  bool fault_applies(std::string_view fault_name, std::string_view action) const {
    return fault == fault_name && (fault_actions.empty() || fault_actions.contains(std::string(action)));
  }
};

// The knobs in force: the file when the variable names one, else the
// defaults with the state directory beside the user's state
// ($XDG_STATE_HOME or ~/.local/state, "/var/lib" for root). Errors: a file
// that cannot be read or is not such an object.
Result<Behaviour> load_behaviour();

// The two halves of load_behaviour, so that a caller can skip the parse when
// the file's bytes have not changed: the file's text (nothing when no file
// is named) and the knobs that text gives.
Result<std::optional<std::string>> read_behaviour_file();
Result<Behaviour> parse_behaviour(const std::optional<std::string>& text);

}  // namespace qm::standin
