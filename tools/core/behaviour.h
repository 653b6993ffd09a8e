#pragma once

// Fault knobs for tests. The file named by QUENMOOR_CORE_BEHAVIOUR holds one
// object per mode ("run", "check", "decode-mrs", "import-rule-set"); inside a
// mode, "starts" maps a start number ("1", "2", ...) to knobs laid over the
// mode's own for that start only. Starts are counted per mode in a counter
// file next to the behaviour file, so "start 1 crashes, start 2 serves" is a
// two-entry table. README.md lists every knob.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "address.h"
#include "config.h"

namespace qm::core {

inline constexpr const char* kBehaviourEnv = "QUENMOOR_CORE_BEHAVIOUR";
inline constexpr const char* kRecordEnv = "QUENMOOR_CORE_RECORD";

struct OutputBurst {
  int fd = 1;  // 1 stdout, 2 stderr
  std::uint64_t count = 1;
  std::string text;
  double lines_per_second = 0;  // 0: all at once
  bool crlf = false;
  bool no_final_newline = false;
  bool invalid_utf8 = false;
};

struct RouteKnob {
  std::uint64_t delay_ms = 0;
  std::optional<int> status;
  std::optional<std::string> body;
  // The status answers only the first `times` requests of the route; later
  // ones are served as usual. Counted on the controller's one thread.
  std::optional<std::uint64_t> times;
  mutable std::uint64_t answered = 0;
};

struct RunBehaviour {
  std::uint64_t start_delay_ms = 0;
  bool never_listen = false;
  std::optional<int> exit_code;                // alone: exit before listening
  std::optional<std::uint64_t> exit_after_ms;  // with exit_code: exit this long after listening
  std::optional<std::uint64_t> close_proxy_after_ms;
  bool ignore_sigterm = false;
  std::vector<OutputBurst> output;
  std::map<std::string, RouteKnob> controller;  // "METHOD /path", "/path", "/prefix*"
  std::optional<Json> proxies;                  // fixture answered by GET /proxies
  std::map<std::string, OutboundKnobs> outbounds;
  // Host map: a target name (lower-case) is dialled at this loopback
  // address instead, so a check of a real service name reaches a local
  // server. Routing still sees the name.
  std::map<std::string, HostPort> hosts;
};

// The mapped address of `target` when the host map names its host (any
// letter case), else `target` itself.
HostPort map_host(const RunBehaviour& behaviour, const HostPort& target);

struct ShortBehaviour {
  std::uint64_t sleep_ms = 0;
  std::optional<std::string> stdout_text;     // printed instead of the real output
  std::optional<std::uint64_t> stdout_bytes;  // that many 'x' instead of the real output
  std::optional<int> exit_code;               // instead of the real exit code
  std::optional<std::uint64_t> close_stdout_then_sleep_ms;
  std::optional<std::uint64_t> grandchild_sleep_ms;  // a grandchild holding stdout open
  std::vector<OutputBurst> output;
};

struct Behaviour {
  bool present = false;
  unsigned start_number = 0;  // 1 for the first start of this mode
  RunBehaviour run;
  ShortBehaviour short_mode;
};

// Reads the behaviour for `mode` and counts this start. Without the
// environment variable: no knobs, start number 0.
Result<Behaviour> load_behaviour(std::string_view mode);

// The knob for one controller request, if any.
const RouteKnob* find_route_knob(const RunBehaviour& behaviour, std::string_view method, std::string_view path);

// Appends one JSON line to the record file, when QUENMOOR_CORE_RECORD names one.
void record_event(const Json& event);

}  // namespace qm::core
