#pragma once

// Test knobs of the stand-in converter. A behaviour file is a JSON object;
// every member is optional and an unknown member is refused, so a typo in a
// test shows up as a failed run instead of a silently ignored knob.
//
//   exit_code                   0..255   end with this code after the output
//   sleep_ms                    0..600000  sleep before reading the input
//   stderr_text                 string   written to standard error
//   stdout_text                 string   printed instead of the conversion
//   invalid_output              bool     print a text that is not JSON instead
//   stdout_bytes                0..67108864  pad the output with spaces, or
//                                        cut it, to exactly this many bytes
//                                        (a padded array stays valid JSON)
//   close_stdout_then_sleep_ms  0..600000  after writing, close standard
//                                        output and sleep this long
//   grandchild_sleep_ms         0..600000  leave a grandchild that keeps
//                                        standard output open this long
//   record_file                 string   append one JSON line {"argv":[...],
//                                        "input":<file text or null>} to
//                                        this file; QUENMOOR_CONVERTER_RECORD
//                                        names it when the knob is absent
//
// The names follow the core stand-in's short-mode knobs (tools/core).
//
// The file is named by QUENMOOR_CONVERTER_BEHAVIOUR (set but empty: no
// knobs). When the variable is not set at all, the file is
// "sing-box-sub.behaviour.json" beside the program, if there is one, so a
// test may copy the program into a folder of its own instead of setting the
// environment.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::converter {

inline constexpr std::string_view kBehaviourEnv = "QUENMOOR_CONVERTER_BEHAVIOUR";
inline constexpr std::string_view kBehaviourFileName = "sing-box-sub.behaviour.json";
inline constexpr std::string_view kRecordEnv = "QUENMOOR_CONVERTER_RECORD";

struct Behaviour {
  std::optional<int> exit_code;
  std::chrono::milliseconds sleep{0};
  std::string stderr_text;
  std::optional<std::string> stdout_text;
  bool invalid_output = false;
  std::optional<std::uint64_t> stdout_bytes;
  std::optional<std::chrono::milliseconds> close_stdout_then_sleep;
  std::optional<std::chrono::milliseconds> grandchild_sleep;
  std::string record_file;
};

// Errors name the member: key "converter.behaviourInvalid", detail
// "<member>: <reason>".
Result<Behaviour> parse_behaviour(std::string_view json_text);

// The behaviour in force: `env_value` is the variable's value or null when
// it is not set.
Result<Behaviour> load_behaviour(const char* env_value, const std::filesystem::path& program_dir);

// Pads with spaces or cuts `output` to exactly `size` bytes.
std::string fit_output(std::string output, std::uint64_t size);

}  // namespace qm::converter
