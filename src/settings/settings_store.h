#pragma once

// The front end's lasting settings: one JSON object in
// "velmora-settings.json" in the settings directory, restricted to a fixed
// list of keys and to 32 MiB. The native side never looks at the values
// (but the active subscription's id, which the subscriptions keep here).
//
// A store that failed to load stays failed for the whole run and answers
// its load error to every read and write; the file is then never touched,
// so nothing the user had is overwritten by a client that could not read it.
//
// Errors (the key is the text answered to the front end):
//   "native.settingsKeyInvalid"    the key is not on the list (checked first,
//                                  also for a failed store);
//   "native.settingsStoreInvalid"  the file is a directory, a link or not a
//                                  JSON object, the lock is poisoned, or a
//                                  value nests deeper than a load accepts;
//   "native.settingsStoreTooLarge" the file, or the object after a set, is
//                                  over 33,554,432 bytes;
//   "native.fileReadFailed"        the file cannot be read (the system's
//                                  words in the detail);
//   an atomic_write_file error otherwise.
//
// Thread rules: one lock per store, held for a whole get or set including
// the file write, so writes are serialised and a read waits for a write in
// progress. No other lock is taken while it is held. Calls block on file
// I/O: run them on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"

namespace qm {

inline constexpr const char* kSettingsFileName = "velmora-settings.json";
inline constexpr std::size_t kSettingsMaxBytes = 33'554'432;
// Containers the load accepts, the top-level object included.
inline constexpr std::size_t kSettingsMaxDepth = 128;

class SettingsStore {
 public:
  // Either the loaded object (members in byte order of their keys) or the
  // error the load ended with.
  using State = std::variant<Json, Error>;

  SettingsStore(std::filesystem::path path, State state);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<std::optional<Json>> settings_store_get(SettingsStore& store, std::string_view key);
  friend Status settings_store_set(SettingsStore& store, std::string_view key, Json value);

  std::filesystem::path path_;
  PoisonMutex<State> state_;
};

// Loads the store; never fails (a failure becomes the failed state). A
// missing file gives an empty store and writes nothing. A file that loads is
// written back unchanged once, which proves at start that it can be written.
// The file is opened without following links and checked on the open
// descriptor, so it cannot be swapped between the check and the read.
std::shared_ptr<SettingsStore> load_settings_store(const std::filesystem::path& path);

// Nothing, or "native.settingsKeyInvalid" for a key not on the list (exact,
// case-sensitive comparison).
Status validate_settings_key(std::string_view key);

// A copy of the stored value, none when the key is absent.
Result<std::optional<Json>> settings_store_get(SettingsStore& store, std::string_view key);

// Stores `value` (null included: null is kept, not removed) and rewrites the
// file. On any failure the file and the in-memory object stay as they were.
Status settings_store_set(SettingsStore& store, std::string_view key, Json value);

}  // namespace qm
