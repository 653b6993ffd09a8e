#pragma once

// The tray icon and its menu: built once at set-up, brought up to date by
// every snapshot of the front end (sync_tray), and the speed line, the
// tooltip and the status line kept current by the tray speed display
// (tray_speed.h), which follows the connection also without a page. Clicks
// never act on the connection here: they reach the front end as
// "tray://action" with the item's id.
//
// Threads: build, update and the click handlers run on the event-loop
// thread, and so do follow_connection and apply_speed (the speed display
// posts them there). The connection is read from its published view,
// never locked. Lock order: none of the tray's own locks is held while
// another is taken.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/change_notice.h"
#include "base/result.h"
#include "connection/connection_view.h"
#include "desktop/speed_format.h"
#include "desktop/tray_menu.h"
#include "platform/tray.h"

namespace qm::desktop {

// What the tray does outside itself.
struct TrayHooks {
  std::function<void(bool visible)> speed_window;        // show or hide the speed window
  std::function<void()> show_main_window;
  std::function<void()> quit;                             // exit with code 0
  std::function<void(const std::string& id)> emit_action;  // "tray://action" to every window
  std::function<void(const TraySnapshot&)> keep_snapshot;  // every snapshot a page sends, for the next start
};

class TrayControls {
 public:
  // `backend` null: this run has no tray (a headless run); snapshots are
  // still answered and only the speed window follows them.
  TrayControls(std::unique_ptr<platform::TrayBackend> backend, TrayHooks hooks);

  // Creates the icon with the twenty entries: the built-in menu, or with
  // `restored` (the snapshot a page sent in an earlier run) the menu that
  // snapshot gives in `state`, and the speed window when it was on.
  // Errors: the backend's.
  Status build(const std::optional<TraySnapshot>& restored = std::nullopt, ConnectionState state = ConnectionState::kIdle);

  // Applies a snapshot: true when applied, false when the connection's
  // record is poisoned (only the speed flag and the speed window changed);
  // an error when a tray operation failed (earlier steps stay applied).
  Result<bool> update(const PublishedConnection& connection, const TraySnapshot& snapshot);

  // Brings the status line, the icon and the status the tooltip shows to
  // `connection` with the labels of the last snapshot (or the kept one):
  // the connection moves on its own (a core restarted attempt after
  // attempt) while no page may be there to send a snapshot. Nothing changes
  // when they are as last applied. Errors: the first failing tray
  // operation (then nothing is recorded, so the next call tries again).
  Status follow_connection(const ConnectionView& connection);

  // A menu entry was clicked / the icon was clicked.
  void on_click(const std::string& id);
  void on_activate();

  // The speed line and tooltip for `shown` and `sample`; nothing changes
  // when text, flag and status are as last applied. Errors: the first
  // failing tray operation (then nothing is recorded, so the next call
  // tries again).
  Status apply_speed(bool shown, const std::optional<Speed>& sample);

  bool show_tray_speed() const { return show_tray_speed_.load(); }
  // Counts the snapshots applied (update), which may change the speed flag
  // and the status the tooltip shows: the speed display looks again.
  const ChangeNotice& changes() const { return changes_; }
  std::string status_text() const;
  bool has_tray() const { return backend_ != nullptr; }

 private:
  struct SpeedDisplay {
    std::string text;
    bool shown = false;
    std::string status;
  };

  Status create_icon(const std::optional<TraySnapshot>& restored, ConnectionState state);

  std::unique_ptr<platform::TrayBackend> backend_;
  TrayHooks hooks_;
  std::atomic<bool> show_tray_speed_{false};
  // The status line and icon as applied, and the labels they are made with.
  mutable std::mutex status_mutex_;
  std::string status_text_;
  platform::TrayImage image_ = platform::TrayImage::kDefault;
  std::map<std::string, std::string> labels_;
  std::mutex nodes_mutex_;
  std::vector<TrayNode> node_entries_;
  std::mutex speed_mutex_;
  std::optional<SpeedDisplay> speed_display_;
  ChangeNotice changes_;
};

}  // namespace qm::desktop
