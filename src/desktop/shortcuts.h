#pragma once

// The three global shortcuts: show or hide the main window, connect or
// disconnect, switch the route between rule and global. The settings live
// in "shortcuts.json" in the data directory, written only when the front
// end saves them. The two connection actions reach the front end as
// "tray://action" ("toggle-connection", "toggle-route"), like tray clicks.
//
// Threads: everything runs on the event-loop thread (set-up, the three
// synchronous commands, the key callback, the window-event hook). The
// registration lock makes one registration at a time; the table lock is
// held only for a copy, a lookup or a replacement and never together with
// the status lock; a key press only tries the table lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "desktop/accelerator.h"
#include "platform/global_shortcuts.h"

namespace qm::desktop {

inline constexpr const char* kShortcutsFile = "shortcuts.json";
inline constexpr std::size_t kMaxShortcutsFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxAcceleratorBytes = 100;

struct ShortcutConfig {
  bool enabled = false;
  std::string show_window = "CommandOrControl+Shift+A";
  std::string toggle_connection = "CommandOrControl+Shift+X";
  std::string toggle_route = "CommandOrControl+Shift+M";
  bool operator==(const ShortcutConfig&) const = default;
};

struct ShortcutStatus {
  ShortcutConfig config;
  bool registered = false;
  std::optional<std::string> error;
  // False when the session lets no program have global shortcuts (a
  // Wayland session without the portal): the settings page says so.
  bool session_offers = true;
};

// The record, from an object with exactly the four members or a
// four-element array in field order. Errors: the reader's message.
Result<ShortcutConfig> parse_shortcut_config(const Json& value);
// The record as "shortcuts.json" holds it: the same forms, but a member
// left out takes its default and an unknown member is passed over.
Result<ShortcutConfig> parse_shortcut_file(const Json& value);
Json shortcut_config_json(const ShortcutConfig& config);
Json shortcut_status_json(const ShortcutStatus& status);

// What a shortcut does outside this file.
struct ShortcutActions {
  std::function<void(const std::string& action)> emit_action;  // "tray://action"
  std::function<void()> toggle_main_window;
};

class ShortcutControls {
 public:
  // `keys` must outlive nothing: the controls own it. `data_dir` empty:
  // saving answers "native.settingsDirUnavailable".
  ShortcutControls(std::unique_ptr<platform::GlobalShortcuts> keys, std::filesystem::path data_dir,
                   ShortcutStatus initial, ShortcutActions actions);

  // Validates all three accelerators, grabs what is new and releases what
  // is gone, writes the file when `save`, and answers the new status. On a
  // failure after the first grab every change is rolled back and the
  // answer is the failure's text. Errors: "native.shortcutsBusy",
  // "native.shortcutInvalid", "native.shortcutNeedsModifier",
  // "native.shortcutDuplicate", "native.shortcutsUnreadable",
  // {"key":"native.shortcutUnavailable","values":{"shortcut":...}} (taken),
  // "native.shortcutsUnsupported" (no global keys on this desktop),
  // "native.shortcutReleaseFailed", "native.settingsDirUnavailable",
  // "native.shortcutsNotKept" {path} (a stored file the start could not
  // keep cannot be kept now either), the file writer's text. A save that
  // kept such a file first answers "native.shortcutsKeptBeforeSave" {path}
  // as the status's error.
  Result<ShortcutStatus> register_shortcuts(const ShortcutConfig& config, bool save);

  // Errors: "native.shortcutsUnreadable" when the status lock is poisoned.
  Result<ShortcutStatus> status();
  // Records a failure that left the shortcuts unapplied (start-up).
  void set_error(std::string error);
  // The stored file could not be kept at start, or is a link a save would
  // replace: the next save keeps it whole first (keep_file_whole; a link as
  // the link), or refuses with "native.shortcutsNotKept" {path} and writes
  // nothing. Start-up only.
  void keep_stored_file_before_save() { keep_before_save_ = true; }
  void set_recording(bool recording) { recording_.store(recording); }
  bool recording() const { return recording_.load(); }

  // The key callback: presses of registered combinations act, releases and
  // presses while recording do nothing.
  void on_key(const KeyCombination& combination, platform::KeyState state);

 private:
  struct Entry {
    KeyCombination combination;
    std::string action;
  };
  using Table = std::map<std::uint32_t, Entry>;

  Result<ShortcutStatus> apply(const ShortcutConfig& config, bool save);
  void roll_back(const std::vector<KeyCombination>& grabbed, const std::vector<KeyCombination>& released);

  std::unique_ptr<platform::GlobalShortcuts> keys_;
  std::filesystem::path data_dir_;
  ShortcutActions actions_;
  PoisonMutex<ShortcutStatus> status_;
  PoisonMutex<Table> table_;
  PoisonMutex<bool> registration_;
  std::atomic<bool> recording_{false};
  // Read and written under the registration lock only (apply).
  bool keep_before_save_ = false;
};

// The start-up step: reads "shortcuts.json" from `data_dir` (missing:
// defaults; members missing: theirs take the defaults). A file the
// settings cannot use (not a valid record, over 64 KiB, not readable, not a
// file) is left for the user with the defaults in force, but kept first:
// its record in the copy beside it (platform/set_aside.h, once for the
// same record), or, where that copy cannot hold or take it, the whole file
// under a name of its own (keep_file_whole); the status then says
// "native.shortcutsSetAside" {path} with where it is kept. When neither
// works it says "native.shortcutsNotKept" {path: the file} and saves keep
// the file first or are refused. Then makes the controls and, when the
// file was good, registers its shortcuts (a failure goes into the status,
// start-up goes on).
std::shared_ptr<ShortcutControls> load_shortcut_config(std::unique_ptr<platform::GlobalShortcuts> keys,
                                                       const std::filesystem::path& data_dir,
                                                       ShortcutActions actions);

}  // namespace qm::desktop
