#pragma once

// The window-state component: remembers where each window was and puts it
// back at the next start. Only the position is kept (not size, maximised
// state, visibility, decorations or full screen), in ".window-state.json" in
// the settings directory as {"<label>":{"x":X,"y":Y},...}, written through
// the atomic writer when the run is asked to exit.
//
// A file that does not read (invalid JSON, wrong types) restores nothing;
// the next save then writes the current positions afresh. Windows whose
// position is unknown (a headless tab) keep what the file had for them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "host/app.h"

namespace qm {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

using WindowPositions = std::map<std::string, WindowPosition>;

// Strict: one object of window labels, each an object whose "x" and "y" are
// 32-bit signed integers; other members of an entry are ignored.
Result<WindowPositions> parse_window_state(std::string_view text);
std::string serialize_window_state(const WindowPositions& positions);

// The stored positions with those of `windows` put over them; a window whose
// position is unknown keeps its stored entry.
WindowPositions updated_positions(WindowPositions stored,
                                  const std::vector<std::pair<std::string, host::WindowStatus>>& windows);

class WindowStateComponent final : public host::Component {
 public:
  explicit WindowStateComponent(std::filesystem::path file) : file_(std::move(file)) {}
  std::string_view name() const override { return "window-state"; }
  void on_run_event(host::App& app, host::RunEvent event) override;

  // The file's positions applied to the windows that exist.
  void restore(host::App& app) const;
  // The windows' known positions over the file's, written back.
  Status save(host::App& app) const;

 private:
  WindowPositions read_file() const;
  std::filesystem::path file_;
  bool saved_ = false;
};

}  // namespace qm
