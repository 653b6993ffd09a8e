#include "desktop/shortcuts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include <spdlog/spdlog.h>

#include "base/fatal.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/set_aside.h"
#include "platform/unique_fd.h"

namespace qm::desktop {

namespace {

struct Action {
  std::string_view name;
  std::string ShortcutConfig::*text;
};
// Validated and registered in this order.
constexpr std::array<Action, 3> kActions = {{
    {"show_window", &ShortcutConfig::show_window},
    {"toggle_connection", &ShortcutConfig::toggle_connection},
    {"toggle_route", &ShortcutConfig::toggle_route},
}};

// Every field required, in either form (the file and the command argument).
const JsonRecord<ShortcutConfig>& config_record() {
  static const JsonRecord<ShortcutConfig> record = JsonRecord<ShortcutConfig>("ShortcutConfig")
                                                       .field("enabled", &ShortcutConfig::enabled)
                                                       .field("showWindow", &ShortcutConfig::show_window)
                                                       .field("toggleConnection", &ShortcutConfig::toggle_connection)
                                                       .field("toggleRoute", &ShortcutConfig::toggle_route)
                                                       .array_form();
  return record;
}

// The stored file as a hand edit or an older client may leave it: a member
// that is not there takes the value a new user starts with, one the client
// does not know is passed over; a member of the wrong type still refuses it.
const JsonRecord<ShortcutConfig>& file_record() {
  static const JsonRecord<ShortcutConfig> record =
      JsonRecord<ShortcutConfig>("ShortcutConfig")
          .field("enabled", &ShortcutConfig::enabled, JsonPresence::kOptional)
          .field("showWindow", &ShortcutConfig::show_window, JsonPresence::kOptional)
          .field("toggleConnection", &ShortcutConfig::toggle_connection, JsonPresence::kOptional)
          .field("toggleRoute", &ShortcutConfig::toggle_route, JsonPresence::kOptional)
          .array_form()
          .ignore_unknown();
  return record;
}

constexpr std::size_t kShortcutsCopyBytes = 1024 * 1024;

Json literal_path(const std::filesystem::path& path) { return Json{{"literal", path.string()}}; }

// A file the settings cannot use stays where it is for the user, but the
// first save would write over it: it is kept first. Its record goes into
// the kept copy (once for the same record); a file that copy cannot hold
// (`bytes` none: over its limit or not readable) or a copy that cannot be
// written keeps the file whole under a name of its own. Answers the
// status's text, which names where it is kept, or nothing when it could
// not be kept at all; `whole` tells whether the file itself was kept.
std::optional<std::string> keep_unusable_file(const std::filesystem::path& file,
                                              const std::optional<std::string>& bytes, const std::string& why,
                                              bool& whole_kept) {
  whole_kept = false;
  if (bytes) {
    Result<Json> parsed = parse_json_strict(*bytes, JsonLimits{.max_depth = 4});
    Json record = parsed ? std::move(*parsed) : Json(lossy_utf8(*bytes));
    SetAsideOptions options;
    options.reason = why;
    Result<SetAside> set_aside = set_records_aside(file, {record}, options);
    if (set_aside) {
      spdlog::warn("shortcuts: {} kept in {}", file.string(), set_aside->path.string());
      // The path is shown as it is, never read as a message key.
      return Error{keys::kShortcutsSetAside, {}, {{"path", literal_path(set_aside->path)}}}.text();
    }
    spdlog::warn("shortcuts: {} not kept aside: {}", file.string(), set_aside.error().describe());
  }
  Result<std::optional<std::filesystem::path>> whole = keep_file_whole(file);
  if (!whole) {
    spdlog::warn("shortcuts: {} not kept whole: {}", file.string(), whole.error().describe());
    return std::nullopt;
  }
  // Gone meanwhile: nothing is left to write over.
  if (!*whole) return std::string(keys::kShortcutsConfigInvalid);
  spdlog::warn("shortcuts: {} kept whole as {}", file.string(), (*whole)->string());
  whole_kept = true;
  return Error{keys::kShortcutsSetAside, {}, {{"path", literal_path(**whole)}}}.text();
}

std::string not_kept_text(const std::filesystem::path& file) {
  return Error{keys::kShortcutsNotKept, {}, {{"path", literal_path(file)}}}.text();
}

}  // namespace

Result<ShortcutConfig> parse_shortcut_file(const Json& value) {
  std::expected<ShortcutConfig, std::string> config = file_record().read(value);
  if (!config) return fail(config.error());
  return *config;
}

Result<ShortcutConfig> parse_shortcut_config(const Json& value) {
  std::expected<ShortcutConfig, std::string> config = config_record().read(value);
  if (!config) return fail(config.error());
  return *config;
}

// Declaration order is also the byte order of the names, so the stored file
// is the same as an ordinary Json object's text.
Json shortcut_config_json(const ShortcutConfig& config) { return Json(config_record().write(config)); }

Json shortcut_status_json(const ShortcutStatus& status) {
  return Json{{"config", shortcut_config_json(status.config)},
              {"registered", status.registered},
              {"error", status.error ? Json(*status.error) : Json(nullptr)},
              {"sessionOffers", status.session_offers}};
}

ShortcutControls::ShortcutControls(std::unique_ptr<platform::GlobalShortcuts> keys, std::filesystem::path data_dir,
                                   ShortcutStatus initial, ShortcutActions actions)
    : keys_(std::move(keys)), data_dir_(std::move(data_dir)), actions_(std::move(actions)), status_(std::move(initial)) {
  keys_->on_key([this](const KeyCombination& combination, platform::KeyState state) { on_key(combination, state); });
}

Result<ShortcutStatus> ShortcutControls::status() {
  auto guard = status_.lock();
  if (guard.poisoned()) return fail(keys::kShortcutsUnreadable);
  ShortcutStatus status = *guard;
  status.session_offers = keys_->session_offers();
  return status;
}

Result<ShortcutStatus> ShortcutControls::register_shortcuts(const ShortcutConfig& config, bool save) {
  auto registration = registration_.lock();
  if (registration.poisoned()) return fail(keys::kShortcutsBusy);
  return apply(config, save);
}

Result<ShortcutStatus> ShortcutControls::apply(const ShortcutConfig& config, bool save) {
  // Validation covers all three texts, registered or not; a failure here
  // changes nothing.
  Table wanted;
  std::set<std::uint32_t> seen;
  for (const Action& action : kActions) {
    const std::string& text = config.*action.text;
    if (text.empty()) continue;
    if (text.size() > kMaxAcceleratorBytes) return fail(keys::kShortcutInvalid, "over 100 bytes");
    ASSIGN_OR_RETURN(KeyCombination combination, parse_accelerator(text));
    if (!(combination.modifiers & (platform::kModAlt | platform::kModControl | platform::kModSuper))) {
      return fail(keys::kShortcutNeedsModifier);
    }
    std::uint32_t id = shortcut_id(combination);
    if (!seen.insert(id).second) return fail(keys::kShortcutDuplicate);
    if (config.enabled) wanted.emplace(id, Entry{std::move(combination), std::string(action.name)});
  }

  // A stored file the start could not keep, or a link the save would
  // replace, is kept now, or the save is refused: it is never written over
  // without a copy.
  std::optional<std::string> kept_now;
  if (save && keep_before_save_) {
    std::filesystem::path file = data_dir_ / kShortcutsFile;
    Result<std::optional<std::filesystem::path>> whole = keep_file_whole(file);
    if (!whole) {
      spdlog::warn("shortcuts: save refused, {} not kept: {}", file.string(), whole.error().describe());
      return fail(Error{keys::kShortcutsNotKept, whole.error().describe(), {{"path", literal_path(file)}}});
    }
    if (*whole) kept_now = Error{keys::kShortcutsKeptBeforeSave, {}, {{"path", literal_path(**whole)}}}.text();
    keep_before_save_ = false;
  }

  Table old;
  {
    auto table = table_.lock();
    if (table.poisoned()) return fail(keys::kShortcutsUnreadable);
    old = *table;
  }
  std::vector<KeyCombination> to_grab;
  std::vector<KeyCombination> to_release;
  for (const auto& [id, entry] : wanted) {
    if (!old.contains(id)) to_grab.push_back(entry.combination);
  }
  for (const auto& [id, entry] : old) {
    if (!wanted.contains(id)) to_release.push_back(entry.combination);
  }

  for (const KeyCombination& combination : to_grab) {
    if (Status grabbed = keys_->grab(combination); !grabbed) {
      spdlog::warn("shortcuts: {} not registered: {}", shortcut_text(combination), grabbed.error().describe());
      roll_back(to_grab, to_release);
      // A desktop without global keys at all is told apart from a
      // combination another program holds.
      if (grabbed.error().key == keys::kShortcutsUnsupported) return fail(keys::kShortcutsUnsupported);
      return fail_with(keys::kShortcutUnavailable, {{"shortcut", Json(shortcut_text(combination))}});
    }
  }
  for (const KeyCombination& combination : to_release) {
    if (Status released = keys_->release(combination); !released) {
      spdlog::warn("shortcuts: {} not released: {}", shortcut_text(combination), released.error().describe());
      roll_back(to_grab, to_release);
      return fail(keys::kShortcutReleaseFailed);
    }
  }
  if (save) {
    Status written = data_dir_.empty() ? Status(fail(keys::kSettingsDirUnavailable))
                                       : atomic_write_file(data_dir_ / kShortcutsFile,
                                                           dump_json(shortcut_config_json(config)));
    if (!written) {
      roll_back(to_grab, to_release);
      return fail(written.error());
    }
  }

  {
    auto table = table_.lock();
    if (table.poisoned()) fatal("shortcut table lock");
    *table = std::move(wanted);
  }
  auto status = status_.lock();
  if (status.poisoned()) fatal("shortcut status lock");
  *status = ShortcutStatus{config, config.enabled, kept_now, keys_->session_offers()};
  return *status;
}

void ShortcutControls::set_error(std::string error) {
  auto status = status_.lock();
  if (status.poisoned()) fatal("shortcut status lock");
  status->error = std::move(error);
}

void ShortcutControls::roll_back(const std::vector<KeyCombination>& grabbed,
                                 const std::vector<KeyCombination>& released) {
  for (const KeyCombination& combination : grabbed) {
    if (keys_->is_grabbed(combination)) (void)keys_->release(combination);
  }
  bool restored = true;
  for (const KeyCombination& combination : released) {
    if (!keys_->is_grabbed(combination) && !keys_->grab(combination)) restored = false;
  }
  if (restored) return;
  auto status = status_.lock();
  if (status.poisoned()) fatal("shortcut status lock");
  status->registered = false;
  status->error = keys::kShortcutsRollbackFailed;
}

void ShortcutControls::on_key(const KeyCombination& combination, platform::KeyState state) {
  if (state != platform::KeyState::kPressed || recording_.load()) return;
  std::string action;
  {
    auto [outcome, table] = table_.try_lock();
    if (outcome != PoisonMutex<Table>::TryState::kAcquired) return;
    auto it = (*table)->find(shortcut_id(combination));
    if (it == (*table)->end()) return;
    action = it->second.action;
  }
  if (action == "toggle_connection") {
    if (actions_.emit_action) actions_.emit_action("toggle-connection");
  } else if (action == "toggle_route") {
    if (actions_.emit_action) actions_.emit_action("toggle-route");
  } else if (action == "show_window") {
    if (actions_.toggle_main_window) actions_.toggle_main_window();
  }
}

std::shared_ptr<ShortcutControls> load_shortcut_config(std::unique_ptr<platform::GlobalShortcuts> keys,
                                                       const std::filesystem::path& data_dir,
                                                       ShortcutActions actions) {
  ShortcutStatus initial;
  std::optional<std::string> error;
  bool unkept = false;
  std::filesystem::path file = data_dir / kShortcutsFile;
  auto bytes = platform::read_regular_file(file, kMaxShortcutsFileBytes, platform::FinalLink::kFollow);
  using platform::FileReadFailure;
  // A link in the file's place is the user's too (to settings kept
  // elsewhere, or to nothing any more): a save would put a file where it
  // is, so it is kept first, and the file it points to is never written.
  struct stat own{};
  bool link = ::lstat(file.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  bool whole_kept = false;
  if (!bytes && bytes.error().failure == FileReadFailure::kMissing && !link) {
    // A new user: the defaults.
  } else {
    Result<ShortcutConfig> config = fail("larger than 64 KiB");
    if (bytes) {
      Result<Json> json = parse_json_strict(*bytes, JsonLimits{.max_depth = 4});
      config = json ? parse_shortcut_file(*json) : fail(json.error());
    } else if (bytes.error().failure != FileReadFailure::kTooLarge) {
      config = fail(keys::kShortcutsSettingsUnreadable, bytes.error().text);
    }
    if (config) {
      initial.config = *config;
    } else {
      // The file stays as it is, for the user to see or repair.
      spdlog::warn("shortcuts: {} ignored, defaults in force: {}", file.string(), config.error().describe());
      // A file too large to be settings is read again for its copy alone,
      // up to what a kept copy holds.
      std::optional<std::string> copied;
      if (bytes) {
        copied = std::move(*bytes);
      } else if (bytes.error().failure == FileReadFailure::kTooLarge) {
        auto whole = platform::read_regular_file(file, kShortcutsCopyBytes, platform::FinalLink::kFollow);
        if (whole) copied = std::move(*whole);
      }
      error = keep_unusable_file(file, copied, config.error().describe(), whole_kept);
      if (!error) {
        unkept = true;
        error = not_kept_text(file);
      }
    }
  }
  initial.error = error;
  auto controls = std::make_shared<ShortcutControls>(std::move(keys), data_dir, initial, std::move(actions));
  if (unkept || (link && !whole_kept)) controls->keep_stored_file_before_save();
  if (!error) {
    Result<ShortcutStatus> registered = controls->register_shortcuts(initial.config, false);
    if (!registered) {
      spdlog::warn("shortcuts: not registered at start: {}", registered.error().text());
      controls->set_error(registered.error().text());
    }
  }
  return controls;
}

}  // namespace qm::desktop
