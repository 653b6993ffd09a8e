#include "behaviour.h"

#include "base/json.h"
#include "platform/file_read.h"

namespace qm::converter {
namespace {

constexpr std::uint64_t kMaxSleepMs = 600'000;
constexpr std::uint64_t kMaxStdoutBytes = 64ull * 1024 * 1024;
constexpr std::size_t kMaxBehaviourFile = 1024 * 1024;

std::unexpected<Error> bad(std::string_view member, std::string_view why) {
  return fail("converter.behaviourInvalid", std::string(member) + ": " + std::string(why));
}

// The type test comes first because reading a number from another type would throw. It also turns
// away negative numbers and fractions. The limit is inclusive: with a maximum of 255, 255 passes
// and 256 fails.
Result<std::uint64_t> bounded(const Json& value, std::string_view member, std::uint64_t max) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
    return bad(member, "expected a whole number from 0 to " + std::to_string(max));
  }
  return value.get<std::uint64_t>();
}

Result<bool> flag(const Json& value, std::string_view member) {
  if (!value.is_boolean()) return bad(member, "expected true or false");
  return value.get<bool>();
}

Result<std::string> text(const Json& value, std::string_view member) {
  if (!value.is_string()) return bad(member, "expected a string");
  return value.get<std::string>();
}

// The three sleep knobs share this one limit of 600000 ms, ten minutes.
Result<std::chrono::milliseconds> sleep_knob(const Json& value, std::string_view member) {
  ASSIGN_OR_RETURN(std::uint64_t ms, bounded(value, member, kMaxSleepMs));
  return std::chrono::milliseconds(ms);
}

Status apply(Behaviour& b, const std::string& name, const Json& value) {
  if (name == "exit_code") {
    ASSIGN_OR_RETURN(std::uint64_t code, bounded(value, name, 255));
    b.exit_code = static_cast<int>(code);
  } else if (name == "sleep_ms") {
    ASSIGN_OR_RETURN(b.sleep, sleep_knob(value, name));
  } else if (name == "close_stdout_then_sleep_ms") {
    // This knob and the grandchild's are optional values, so a given 0 differs from an absent
    // knob. For `sleep` the two are the same, as it defaults to 0.
    ASSIGN_OR_RETURN(b.close_stdout_then_sleep, sleep_knob(value, name));
  } else if (name == "grandchild_sleep_ms") {
    ASSIGN_OR_RETURN(b.grandchild_sleep, sleep_knob(value, name));
  } else if (name == "stdout_bytes") {
    ASSIGN_OR_RETURN(b.stdout_bytes, bounded(value, name, kMaxStdoutBytes));
  } else if (name == "stderr_text") {
    ASSIGN_OR_RETURN(b.stderr_text, text(value, name));
  } else if (name == "stdout_text") {
    ASSIGN_OR_RETURN(b.stdout_text, text(value, name));
  } else if (name == "record_file") {
    ASSIGN_OR_RETURN(b.record_file, text(value, name));
  } else if (name == "invalid_output") {
    ASSIGN_OR_RETURN(b.invalid_output, flag(value, name));
  } else {
    return bad(name, "unknown member");
  }
  return {};
}

Result<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxBehaviourFile, platform::FinalLink::kFollow);
  if (!text) return fail("converter.behaviourInvalid", path.string() + ": " + text.error().text);
  return std::move(*text);
}

}  // namespace

Result<Behaviour> parse_behaviour(std::string_view json_text) {
  Result<Json> doc = parse_json_strict(json_text, JsonLimits{.max_depth = 4});
  // The parser's own key is replaced, so that every failure here carries the one key callers look
  // for; its detail is kept.
  if (!doc) return fail("converter.behaviourInvalid", doc.error().detail);
  if (!doc->is_object()) return fail("converter.behaviourInvalid", "the behaviour file is not a JSON object");
  Behaviour b;
  for (const auto& [name, value] : doc->items()) RETURN_IF_ERROR(apply(b, name, value));
  return b;
}

Result<Behaviour> load_behaviour(const char* env_value, const std::filesystem::path& program_dir) {
  std::filesystem::path path;
  if (env_value != nullptr) {
    if (*env_value == '\0') return Behaviour{};
    // A path from the variable is not tested for existence: a missing file is an error here, while
    // a missing default file means no knobs.
    path = env_value;
  } else {
    path = program_dir / kBehaviourFileName;
    std::error_code ec;
    // With the error code this does not throw; a failed lookup counts as no file.
    if (!std::filesystem::exists(path, ec)) return Behaviour{};
  }
  ASSIGN_OR_RETURN(std::string text, read_small_file(path));
  return parse_behaviour(text);
}

// "[]" fitted to 5 becomes "[]" and three spaces; "abcdef" fitted to 3 becomes "abc"; size 0 gives
// empty output.
std::string fit_output(std::string output, std::uint64_t size) {
  output.resize(static_cast<std::size_t>(size), ' ');
  return output;
}

}  // namespace qm::converter
