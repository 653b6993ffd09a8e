#pragma once

// The small floating speed window: created hidden on the first snapshot
// that wants it, placed where the user last left it (or near the primary
// screen's lower right corner), shown and hidden by later snapshots. Its
// position is kept in "speed-window.json" in the settings directory,
// written 800 ms after a move with the position of the latest move.
//
// Threads: open() and the move hook run on the event-loop thread; the file
// is written by the saver's own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/app.h"
#include "platform/monitors.h"

namespace qm::desktop {

inline constexpr const char* kSpeedWindowFile = "speed-window.json";
inline constexpr std::size_t kMaxSpeedWindowFileBytes = 64 * 1024;
inline constexpr int kSpeedWindowWidth = 136;
inline constexpr int kSpeedWindowHeight = 40;
inline constexpr std::chrono::milliseconds kSpeedWindowSaveDelay{800};

using WindowPosition = std::pair<std::int32_t, std::int32_t>;

// The window's build options: label "speed", page "speed.html", 136 x 40,
// hidden, frameless, transparent, always on top, no taskbar entry, not
// resizable, minimisable, maximisable or closable.
host::WindowConfig speed_window_config();

// The saved position (physical pixels): one JSON object with exactly the
// integer members "x" and "y" (no fraction or exponent, within the signed
// 64-bit range; their low 32 bits are used). Anything else: none.
std::optional<WindowPosition> parse_speed_window_position(std::string_view text);
// The file's text for a position: {"x":X,"y":Y}.
std::string speed_window_position_text(WindowPosition position);

// The default place in logical pixels: the right edge 260 and the bottom
// edge 4 logical pixels inside the primary screen, each coordinate at
// least the screen's origin.
WindowPosition default_speed_window_position(const platform::Monitor& primary);

// Whether any screen shows part of the window at `position` (physical);
// true when the screens are unknown.
bool speed_window_on_screen(WindowPosition position, const std::vector<platform::Monitor>& monitors);

// Writes the latest reported position `delay` after the first move that
// found nothing pending; moves meanwhile only replace the position. A
// position still pending when the saver goes is written then.
class PositionSaver {
 public:
  PositionSaver(std::filesystem::path file, std::chrono::milliseconds delay = kSpeedWindowSaveDelay);
  ~PositionSaver();
  void moved(WindowPosition position);

 private:
  void run(std::stop_token stop);
  void write(WindowPosition position);

  std::filesystem::path file_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<WindowPosition> pending_;
  std::chrono::steady_clock::time_point due_{};
  std::jthread thread_;
};

class SpeedWindow {
 public:
  // `settings_dir` empty: no position is read or kept.
  explicit SpeedWindow(std::filesystem::path settings_dir);

  // Shows or hides the window, creating it when it is first wanted.
  // Never fails; what goes wrong is logged at most.
  void open(host::App& app, bool visible);

 private:
  void place(host::App& app, host::Window& window);

  std::filesystem::path file_;
  std::shared_ptr<PositionSaver> saver_;
};

}  // namespace qm::desktop
