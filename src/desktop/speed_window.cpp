/*
 * Builds the small speed window, puts it on screen and keeps its position in a JSON file across
 * runs. open() is the way in: on the first wish to show the window it creates it hidden, lets
 * place() choose a position from the file or the primary screen, hooks move events to a
 * PositionSaver and then shows it. From the hook, positions go through moved() into a pending slot
 * that the saver's thread empties into the file after a delay. The file holds physical pixels,
 * while set_position() is given logical ones, so place() divides by the window's scale.
 */
#include "desktop/speed_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/thread_name.h"
#include "platform/unique_fd.h"

namespace qm::desktop {

namespace {

// Casts through the unsigned 32-bit type, so a larger value wraps instead of failing: 4294967295
// gives -1 and 4294967297 gives 1. A fraction gives none.
std::optional<std::int32_t> low_32_bits(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    // 9223372036854775808 and above do not fit the signed 64-bit range and give none, though their
    // low 32 bits could be taken.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
}

// The saved position, or none with the reason logged. The file stays for
// the user to look at.
std::optional<WindowPosition> read_saved_position(const std::filesystem::path& file) {
  auto bytes = platform::read_regular_file(file, kMaxSpeedWindowFileBytes);
  // A missing file gives none without a log line, since that is the ordinary state before the
  // first move is saved.
  if (!bytes && bytes.error().failure == platform::FileReadFailure::kMissing) return std::nullopt;
  if (!bytes && bytes.error().failure == platform::FileReadFailure::kTooLarge) {
    spdlog::warn("speed window: {} is larger than {} bytes; default position", file.string(), kMaxSpeedWindowFileBytes);
    return std::nullopt;
  }
  if (!bytes) {
    spdlog::warn("speed window: {} unreadable: {}", file.string(), bytes.error().text);
    return std::nullopt;
  }
  std::optional<WindowPosition> position = parse_speed_window_position(*bytes);
  if (!position) spdlog::warn("speed window: {} holds no position; default position", file.string());
  return position;
}

}  // namespace

host::WindowConfig speed_window_config() {
  // Starts invisible so that open() can place the window before asking for it to be shown;
  // otherwise it could appear in one spot and jump to another.
  return host::WindowConfig{
      .label = host::kSpeedWindowLabel,
      .url = "speed.html",
      .title = "Quenmoor Speed",
      .width = kSpeedWindowWidth,
      .height = kSpeedWindowHeight,
      .visible = false,
      .decorations = false,
      .resizable = false,
      .always_on_top = true,
      .skip_taskbar = true,
      .transparent = true,
      .closable = false,
      .minimizable = false,
      .maximizable = false,
      // Turned off in the tray menu, it holds no page (and, with the main
      // window's page gone too, no web process) after a while.
      .release_hidden_page_after = std::chrono::seconds(30),
  };
}

std::optional<WindowPosition> parse_speed_window_position(std::string_view text) {
  Result<Json> json = parse_json_strict(text, JsonLimits{.max_depth = 4});
  // Exactly two members, together with both lookups below, means nothing but x and y:
  // {"x":10,"y":20,"z":1} gives none.
  if (!json || !json->is_object() || json->size() != 2) return std::nullopt;
  auto x = json->find("x");
  auto y = json->find("y");
  if (x == json->end() || y == json->end()) return std::nullopt;
  std::optional<std::int32_t> px = low_32_bits(*x);
  std::optional<std::int32_t> py = low_32_bits(*y);
  if (!px || !py) return std::nullopt;
  return WindowPosition{*px, *py};
}

std::string speed_window_position_text(WindowPosition position) {
  // Doubled braces are fmt's escape for a literal brace, so (10, -5) becomes {"x":10,"y":-5},
  // which the parser above reads back.
  return fmt::format("{{\"x\":{},\"y\":{}}}", position.first, position.second);
}

WindowPosition default_speed_window_position(const platform::Monitor& primary) {
  // A scale of zero or less counts as 1, which keeps the divisions below defined. A 3840 x 2160
  // screen at scale 2 and origin 0,0 is 1920 x 1080 logical, giving left 1920 - 136 - 260 = 1524
  // and top 1080 - 40 - 4 = 1036.
  double scale = primary.scale > 0 ? primary.scale : 1.0;
  int left = static_cast<int>(std::lround(primary.x / scale));
  int top = static_cast<int>(std::lround(primary.y / scale));
  int width = static_cast<int>(std::lround(primary.width / scale));
  int height = static_cast<int>(std::lround(primary.height / scale));
  return {left + std::max(0, width - kSpeedWindowWidth - 260), top + std::max(0, height - kSpeedWindowHeight - 4)};
}

bool speed_window_on_screen(WindowPosition position, const std::vector<platform::Monitor>& monitors) {
  if (monitors.empty()) return true;
  for (const platform::Monitor& m : monitors) {
    // The window's physical size depends on the screen it is tested against: at scale 1.5 it is
    // 204 x 60. The sums are made in long long, so a saved position near the 32-bit limit cannot
    // overflow.
    long long w = std::llround(kSpeedWindowWidth * m.scale);
    long long h = std::llround(kSpeedWindowHeight * m.scale);
    // Touching edges do not count. On a screen from 0 to 1920 at scale 1, x = -136 ends at 0 and
    // is off, while x = -135 still shows one pixel.
    bool x_overlap = position.first < static_cast<long long>(m.x) + m.width && position.first + w > m.x;
    bool y_overlap = position.second < static_cast<long long>(m.y) + m.height && position.second + h > m.y;
    if (x_overlap && y_overlap) return true;
  }
  return false;
}

PositionSaver::PositionSaver(std::filesystem::path file, std::chrono::milliseconds delay)
    : file_(std::move(file)), delay_(delay) {
  // Started in the body, when the mutex, the condition and the pending slot that run() uses are
  // already constructed.
  thread_ = std::jthread([this](std::stop_token stop) {
    platform::name_this_thread("qm-speed-window");
    run(stop);
  });
}

PositionSaver::~PositionSaver() {
  // The stop request wakes either wait in run(), so a pending position is written at once instead
  // of after the delay, and the join holds the destructor until that write is done.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PositionSaver::moved(WindowPosition position) {
  std::lock_guard lock(mutex_);
  // The deadline is set by the first move and not pushed back by later ones, so a long drag is
  // still saved along the way. With 800 ms, moves at 0, 300 and 700 give one write at 800 with the
  // position from 700.
  if (!pending_) due_ = std::chrono::steady_clock::now() + delay_;
  pending_ = position;
  wake_.notify_all();
}

void PositionSaver::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, stop, [&] { return pending_.has_value(); });
    // The wait ends with nothing pending only when a stop was requested.
    if (!pending_) return;
    if (!stop.stop_requested()) {
      (void)wake_.wait_until(lock, stop, due_, [] { return false; });
    }
    // Emptied under the lock before writing, so a move that arrives during the write finds the
    // slot free and starts a new delay.
    WindowPosition position = *std::exchange(pending_, std::nullopt);
    // Released for the disk write, so moved() does not hold up the event loop meanwhile.
    lock.unlock();
    write(position);
    lock.lock();
    // A move made during that write is still written before a stop ends
    // the loop, so the last place of a drag is never lost at exit.
    if (stop.stop_requested() && !pending_) return;
  }
}

void PositionSaver::write(WindowPosition position) {
  // A failed write is only logged: the next move tries again.
  if (Status written = atomic_write_file(file_, speed_window_position_text(position)); !written) {
    spdlog::warn("speed window: position not saved: {}", written.error().describe());
  }
}

SpeedWindow::SpeedWindow(std::filesystem::path settings_dir) {
  if (!settings_dir.empty()) file_ = settings_dir / kSpeedWindowFile;
}

void SpeedWindow::open(host::App& app, bool visible) {
  if (std::shared_ptr<host::Window> window = app.window(host::kSpeedWindowLabel)) {
    bool shown = window->status().visible;
    if (visible && !shown) (void)window->request(host::WindowRequest::kShow);
    if (!visible && shown) (void)window->request(host::WindowRequest::kHide);
    return;
  }
  // A window that is not wanted yet is not created just to stay hidden.
  if (!visible) return;
  Result<std::shared_ptr<host::Window>> created = app.create_window(speed_window_config());
  if (!created) {
    spdlog::warn("speed window: not created: {}", created.error().describe());
    return;
  }
  place(app, **created);
  // The saver and its hook are made once and serve a window created again later; a second hook
  // would report each move twice.
  if (!file_.empty() && !saver_) {
    saver_ = std::make_shared<PositionSaver>(file_);
    // The hook holds the saver weakly, so it does not keep it alive once this object is gone, and
    // later moves are then ignored.
    std::weak_ptr<PositionSaver> saver = saver_;
    app.add_window_event_hook([saver](host::Window& window, const host::WindowEvent& event) {
      if (event.kind != host::WindowEventKind::kMoved || window.label() != host::kSpeedWindowLabel) return false;
      if (auto s = saver.lock()) s->moved({event.x, event.y});
      return false;
    });
  }
  (void)(*created)->request(host::WindowRequest::kShow);
}

void SpeedWindow::place(host::App& app, host::Window& window) {
  const platform::Monitors* monitors = app.monitors();
  // Without monitor information the list is empty, which speed_window_on_screen() accepts, so a
  // saved position is still used.
  std::vector<platform::Monitor> screens = monitors ? monitors->all() : std::vector<platform::Monitor>{};
  if (!file_.empty()) {
    if (std::optional<WindowPosition> saved = read_saved_position(file_)) {
      if (speed_window_on_screen(*saved, screens)) {
        // At least 1, so the division is defined. It drops the remainder: 301 at scale 2 becomes
        // 150.
        int scale = std::max(1, window.status().scale);
        (void)window.set_position(saved->first / scale, saved->second / scale);
        return;
      }
      spdlog::info("speed window: the saved position is on no screen now; default position");
    }
  }
  std::optional<platform::Monitor> primary = monitors ? monitors->primary() : std::nullopt;
  // With no primary screen known, no position is set.
  if (!primary) return;
  WindowPosition position = default_speed_window_position(*primary);
  (void)window.set_position(position.first, position.second);
}

}  // namespace qm::desktop
