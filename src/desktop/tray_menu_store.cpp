/*
 * Turns a tray snapshot into file text and back, and keeps one such file up to date. Both
 * directions force `busy` to false, so even a file that says otherwise loads as not busy. Loading
 * runs the size-limited read, then the strict parser, then the snapshot reader, and a failure in
 * any of them ends in a log line and no snapshot. Saving compares and writes under one lock.
 */
#include "desktop/tray_menu_store.h"

#include <spdlog/spdlog.h>

#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm::desktop {

std::string stored_tray_snapshot_text(const TraySnapshot& snapshot) {
  TraySnapshot kept = snapshot;
  // Whether an operation is under way is true only for the run that sent it.
  kept.busy = false;
  return tray_snapshot_json(kept).dump();
}

Result<TraySnapshot> parse_stored_tray_snapshot(std::string_view text) {
  ASSIGN_OR_RETURN(Json json, parse_json_strict(text, JsonLimits{.max_depth = 8}));
  ASSIGN_OR_RETURN(TraySnapshot snapshot, parse_tray_snapshot(json));
  snapshot.busy = false;
  return snapshot;
}

std::optional<TraySnapshot> load_stored_tray_snapshot(const std::filesystem::path& file) {
  auto text = platform::read_regular_file(file, kMaxTrayMenuFileBytes);
  if (!text) {
    if (text.error().failure == platform::FileReadFailure::kMissing) {
      spdlog::info("tray: no kept menu ({} is missing); built-in menu", file.filename().string());
    } else {
      spdlog::warn("tray: kept menu {} not read: {}; built-in menu", file.string(), text.error().text);
    }
    return std::nullopt;
  }
  Result<TraySnapshot> snapshot = parse_stored_tray_snapshot(*text);
  if (!snapshot) {
    spdlog::warn("tray: kept menu {} ignored: {}; built-in menu", file.string(), snapshot.error().describe());
    return std::nullopt;
  }
  return std::move(*snapshot);
}

void TrayMenuKeeper::keep(const TraySnapshot& snapshot) {
  std::string text = stored_tray_snapshot_text(snapshot);
  std::lock_guard lock(mutex_);
  if (written_ == text) return;
  if (text.size() > kMaxTrayMenuFileBytes) {
    spdlog::warn("tray: menu of {} bytes not kept (at most {})", text.size(), kMaxTrayMenuFileBytes);
    return;
  }
  if (Status saved = atomic_write_file(file_, text); !saved) {
    spdlog::warn("tray: menu not kept: {}", saved.error().describe());
    return;
  }
  // Recorded only after the write succeeded: otherwise the same snapshot, sent again after a
  // failure, would compare equal and never reach the file.
  written_ = std::move(text);
}

}  // namespace qm::desktop
