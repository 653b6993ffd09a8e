/*
 * Turns the JSON file named by an environment variable into a Behaviour. read_behaviour_file
 * fetches the text, parse_behaviour lays its knobs over the defaults, and load_behaviour runs the
 * two in turn. Nothing is kept between calls, so each call sees the file as it is then.
 */
#include "behaviour.h"

#include <unistd.h>

#include <cstdlib>

#include "base/json.h"
#include "platform/file_read.h"

namespace qm::standin {

namespace {

std::filesystem::path default_state_dir() {
  if (::geteuid() == 0) return "/var/lib/velmora-tun-service-standin";
  // An empty XDG_STATE_HOME counts as unset and falls through to HOME.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return std::filesystem::path(state) / "velmora-tun-service-standin";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".local/state/velmora-tun-service-standin";
}

// Only a document that is not an object, or a bad port, is an error; the other knobs keep their
// defaults when their type is wrong.
Result<Behaviour> parse(const Json& doc) {
  Behaviour b;
  b.state_dir = default_state_dir();
  if (!doc.is_object()) return fail("behaviour is not an object");
  if (auto it = doc.find("port"); it != doc.end()) {
    // A negative, fractional or quoted port fails the type test, so the cast below sees only 1 to
    // 65535.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > 65535) {
      return fail("port out of range");
    }
    b.port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  if (auto it = doc.find("state_dir"); it != doc.end() && it->is_string()) b.state_dir = it->get<std::string>();
  if (auto it = doc.find("ready_delay_ms"); it != doc.end() && it->is_number_unsigned()) {
    b.ready_delay = std::chrono::milliseconds(it->get<std::uint64_t>());
  }
  if (auto it = doc.find("serve_after_install"); it != doc.end() && it->is_boolean()) {
    b.serve_after_install = it->get<bool>();
  }
  if (auto it = doc.find("protection_error"); it != doc.end() && it->is_string()) {
    b.protection_error = it->get<std::string>();
  }
  if (auto it = doc.find("fault"); it != doc.end() && it->is_string()) b.fault = it->get<std::string>();
  if (auto it = doc.find("fault_actions"); it != doc.end() && it->is_array()) {
    for (const Json& name : *it) {
      if (name.is_string()) b.fault_actions.insert(name.get<std::string>());
    }
  }
  if (auto it = doc.find("drip_interval_ms"); it != doc.end() && it->is_number_unsigned()) {
    b.drip_interval = std::chrono::milliseconds(it->get<std::uint64_t>());
  }
  return b;
}

}  // namespace

Result<std::optional<std::string>> read_behaviour_file() {
  const char* file = std::getenv(kBehaviourVariable);
  // No text means that no file is named; an empty file instead yields an empty text, which goes to
  // the strict parser.
  if (!file || !*file) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, platform::read_regular_file_or_fail(file, 65'536, platform::FinalLink::kFollow));
  return std::optional<std::string>(std::move(text));
}

Result<Behaviour> parse_behaviour(const std::optional<std::string>& text) {
  // An empty object takes the same path through parse, which also fills in the default state
  // directory.
  if (!text) return parse(Json::object());
  ASSIGN_OR_RETURN(Json doc, parse_json_strict(*text));
  return parse(doc);
}

Result<Behaviour> load_behaviour() {
  ASSIGN_OR_RETURN(std::optional<std::string> text, read_behaviour_file());
  return parse_behaviour(text);
}

}  // namespace qm::standin
