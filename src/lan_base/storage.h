#pragma once

// The LAN store: history of finished transfers, text messages, trusted
// devices and the saved LAN settings, in one SQLite file
// ("lan-transfer.sqlite3"). One connection behind one mutex; every statement
// is a fixed text with numbered parameters, prepared per call. Times are Unix
// seconds. Errors are LanError kSqlite with the library's text; nothing is
// retried and no partial list is ever returned. The lists pass over rows
// their readers cannot take (a value of the wrong type, text that is not
// UTF-8 or holds a NUL), which the open keeps in a copy where it can.
//
// Thread rules: any thread; each operation holds the mutex for its own
// statements only (busy time-out 5 s against another process).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_base/front_records.h"
#include "lan_base/lan_error.h"

struct sqlite3;

namespace qm::lan {

inline constexpr std::string_view kStoreFileName = "lan-transfer.sqlite3";

// The rows the open found it could not read, kept in a copy beside the
// store (platform/set_aside.h): `count` rows were moved out, `filled` more
// had an optional value of the wrong type and keep their place with the
// value a new row gets (their former values are in the copy too). `left`
// rows could not be kept in the copy (larger than it holds, or it could
// not be written): they stay unchanged in the store at `store`, and the
// lists pass over them.
struct StoreSetAside {
  std::filesystem::path path;
  std::size_t count = 0;
  std::size_t filled = 0;
  std::size_t left = 0;
  std::filesystem::path store;
};

class LanStorage {
 public:
  // Opens or creates the database at `path` and creates missing tables.
  // A row a hand edit or another program left with a value the readers
  // cannot take (a NULL id, a text size, a blob name) would fail every
  // list it is part of: such rows go into the kept copy beside the file
  // first, then leave the tables in one transaction. A row the copy cannot
  // hold, and every row when the copy cannot be written, stays as it is.
  static LanResult<std::shared_ptr<LanStorage>> open(const std::filesystem::path& path);

  // What this open set aside; nothing when every row could be read.
  const std::optional<StoreSetAside>& set_aside() const { return set_aside_; }
  ~LanStorage();
  LanStorage(const LanStorage&) = delete;
  LanStorage& operator=(const LanStorage&) = delete;

  // Trusted devices.
  LanResult<bool> is_trusted(std::string_view fingerprint);
  LanStatus trust_device(std::string_view fingerprint, std::string_view alias,
                         const std::optional<std::string>& platform = std::nullopt);
  LanStatus untrust(std::string_view fingerprint);
  LanResult<std::vector<TrustedDevice>> list_trusted();

  // Text messages. insert_text stores ?4 = `fingerprint` (not the record's)
  // and answers whether a row was added (false: id and direction known).
  LanResult<bool> insert_text(const HistoryRecord& record, std::string_view fingerprint);
  // Absent when no received text has this id; else whether its fingerprint
  // and body both equal the given ones, byte for byte.
  LanResult<std::optional<bool>> received_text(std::string_view id, std::string_view fingerprint,
                                               std::string_view body);
  // The bytes of every text received from `fingerprint`.
  LanResult<std::uint64_t> received_text_bytes(std::string_view fingerprint);

  // Transfer history.
  LanStatus insert_transfer(const HistoryRecord& record);
  LanResult<std::vector<HistoryRecord>> history(std::int64_t limit);
  // At most `limit` entries with one device, oldest first: the newest ones
  // before `before` (all when absent), no more of them than fit, texts
  // counted by their bytes, in `text_budget` (the newest always comes).
  struct ConversationCursor {
    std::optional<std::int64_t> finished_at;
    std::string id;
  };
  LanResult<std::vector<HistoryRecord>> conversation(std::string_view fingerprint, std::int64_t limit,
                                                     std::uint64_t text_budget = UINT64_MAX,
                                                     const std::optional<ConversationCursor>& before = std::nullopt);
  LanResult<bool> save_path_used(std::string_view path);
  // Whether the transfer row `id` records exactly `path` as its file.
  LanResult<bool> entry_names_path(std::string_view id, std::string_view path);
  LanResult<std::int64_t> delete_history_entry(std::string_view id);
  LanStatus clear_history();

  // Settings.
  LanResult<std::optional<std::string>> setting(std::string_view key);
  LanStatus set_setting(std::string_view key, std::string_view value);
  LanResult<std::optional<std::string>> receive_directory();
  LanStatus set_receive_directory(std::string_view path);

 private:
  explicit LanStorage(sqlite3* db) : db_(db) {}
  std::mutex mutex_;
  sqlite3* db_;
  std::optional<StoreSetAside> set_aside_;
};

}  // namespace qm::lan
