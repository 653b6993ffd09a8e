#pragma once

// The last tray snapshot a page sent, kept in "tray-menu.json" in the
// settings directory so that a start in the tray, which loads no page,
// shows the user's language, choices and nodes (and the speed window) at
// once instead of the built-in menu. Only what the page decides is kept:
// `busy` is written as false, and the connection's phase is never in it.
//
// Threads: keep() runs on the event-loop thread (from the tray's update)
// and serialises its writes under its own lock; load is a plain read.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/tray_menu.h"

namespace qm::desktop {

inline constexpr const char* kTrayMenuFile = "tray-menu.json";
// Far above any real menu (labels and a few hundred nodes), small enough
// that a damaged file costs nothing to read and refuse.
inline constexpr std::size_t kMaxTrayMenuFileBytes = 256 * 1024;

// The file's text for `snapshot`: the object form the page sends, with
// `busy` false.
std::string stored_tray_snapshot_text(const TraySnapshot& snapshot);
// Reads that text back. Errors: "native.jsonInvalid" for text that is not
// JSON, the snapshot reader's reason for a record it refuses.
Result<TraySnapshot> parse_stored_tray_snapshot(std::string_view text);

// The kept snapshot, or none (with a log line) when the file is missing,
// larger than kMaxTrayMenuFileBytes or does not read as a snapshot.
std::optional<TraySnapshot> load_stored_tray_snapshot(const std::filesystem::path& file);

class TrayMenuKeeper {
 public:
  explicit TrayMenuKeeper(std::filesystem::path file) : file_(std::move(file)) {}

  // Replaces the kept snapshot when its text differs from what was last
  // written; a failed or oversized write is only logged (the next snapshot
  // tries again).
  void keep(const TraySnapshot& snapshot);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<std::string> written_;
};

}  // namespace qm::desktop
