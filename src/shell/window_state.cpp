/*
 * Converts window positions to and from JSON and ties both to the run's events. The ready event
 * reads the file and moves the windows it names; the first exit event reads it again, lays the
 * live positions over it and writes only if something changed. Parsing is all or nothing, so one
 * bad entry discards the whole file, and a failed read or save does not stop the run.
 */
#include "shell/window_state.h"

#include <limits>

#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/message_keys.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm {

namespace {

constexpr std::size_t kMaxStateBytes = 1 << 20;

// The unsigned case comes first because is_number_integer is also true for unsigned values. Read
// as signed, 18446744073709551615 would turn into -1 and pass.
bool is_i32(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
  }
  return false;
}

}  // namespace

Result<WindowPositions> parse_window_state(std::string_view text) {
  ASSIGN_OR_RETURN(Json doc, parse_json_strict(text));
  if (!doc.is_object()) return fail(keys::kWindowStateInvalid, "not an object");
  WindowPositions out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) return fail(keys::kWindowStateInvalid, it.key() + ": not an object");
    auto x = entry.find("x");
    auto y = entry.find("y");
    if (x == entry.end() || y == entry.end() || !is_i32(*x) || !is_i32(*y)) {
      return fail(keys::kWindowStateInvalid, it.key() + ": x and y must be 32-bit integers");
    }
    out[it.key()] = WindowPosition{x->get<std::int32_t>(), y->get<std::int32_t>()};
  }
  return out;
}

std::string serialize_window_state(const WindowPositions& positions) {
  Json doc = Json::object();
  for (const auto& [label, p] : positions) doc[label] = Json{{"x", p.x}, {"y", p.y}};
  return dump_json(doc);
}

WindowPositions WindowStateComponent::read_file() const {
  auto text = platform::read_regular_file(file_, kMaxStateBytes, platform::FinalLink::kFollow);
  // No readable file, as on a first start, is silent; only content that does not parse is worth a
  // warning.
  if (!text) return {};
  Result<WindowPositions> parsed = parse_window_state(*text);
  if (!parsed) {
    spdlog::warn("window positions not restored: {}", parsed.error().describe());
    return {};
  }
  return *parsed;
}

void WindowStateComponent::restore(host::App& app) const {
  for (const auto& [label, p] : read_file()) {
    // A stored label without a window is skipped, and its entry stays in the file because save()
    // starts from what is stored.
    if (std::shared_ptr<host::Window> w = app.window(label)) (void)w->set_position(p.x, p.y);
  }
}

WindowPositions updated_positions(WindowPositions stored,
                                  const std::vector<std::pair<std::string, host::WindowStatus>>& windows) {
  for (const auto& [label, status] : windows) {
    if (status.has_position) stored[label] = WindowPosition{status.x, status.y};
  }
  return stored;
}

Status WindowStateComponent::save(host::App& app) const {
  std::vector<std::pair<std::string, host::WindowStatus>> windows;
  for (const std::string& label : app.events().window_labels()) {
    if (std::shared_ptr<host::Window> w = app.window(label)) windows.emplace_back(label, w->status());
  }
  WindowPositions before = read_file();
  WindowPositions after = updated_positions(before, windows);
  // Unchanged positions leave the file untouched.
  if (after == before) return {};
  return atomic_write_file(file_, serialize_window_state(after));
}

void WindowStateComponent::on_run_event(host::App& app, host::RunEvent event) {
  switch (event) {
    case host::RunEvent::kReady:
      restore(app);
      break;
    case host::RunEvent::kExitRequested:
    case host::RunEvent::kExit:
      // A run ends with both events or only the last; the windows still
      // exist at either, and one save is enough.
      if (saved_) break;
      // Set before the attempt, so a save that fails at kExitRequested is not repeated at kExit.
      saved_ = true;
      if (Status s = save(app); !s) spdlog::warn("window positions not saved: {}", s.error().describe());
      break;
  }
}

}  // namespace qm
