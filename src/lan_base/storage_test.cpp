/*
 * Runs LanStorage against a real SQLite file and checks its answers on trusted devices, texts,
 * transfers and settings. Rows normally go in through the store's own calls and are read back
 * through its lists. Where a test needs a state those calls do not produce, such as a mistyped
 * value or a foreign lock, it opens the same file with plain sqlite3 and edits it there. The
 * repair tests follow a fixed order: fill the store, release it, damage the file, open it again,
 * then compare the lists, the set_aside() counts and the kept copy.
 */
#include "lan_base/storage.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "platform/set_aside.h"
#include "testing/private_tmpfs.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

// GoogleTest builds a new fixture object for each test, so rows do not carry over from one to the
// next. `dir_` is declared before `store_` and so outlives it: the store is released before its
// directory object goes.
class StorageTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use `store_`
  // without checking it.
  void SetUp() override {
    auto opened = LanStorage::open(dir_ / "lan-transfer.sqlite3");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }
  // The fixed values matter to callers: the save path /tmp/f.bin is what the save_path_used checks
  // look for.
  HistoryRecord transfer(std::string id, std::string fp, std::int64_t finished) {
    return HistoryRecord{std::move(id), "send", "peer", std::move(fp), "f.bin", 10, "COMPLETED", finished,
                         "/tmp/f.bin", std::nullopt};
  }
  // Braced initialisers are evaluated left to right, so `body.size()` is read before `body` is
  // moved from. The fingerprint stays empty because insert_text takes it as its own argument.
  HistoryRecord text(std::string id, std::string direction, std::string body, std::int64_t at) {
    return HistoryRecord{std::move(id), std::move(direction), "peer", "", "", body.size(), "COMPLETED", at,
                         std::nullopt, std::move(body)};
  }
  test::TempDir dir_;
  std::shared_ptr<LanStorage> store_;
};

TEST_F(StorageTest, TrustTwiceKeepsOneRowWithTheFirstSighting) {
  // The star unwraps the result, so this checks the answer "not trusted" and not whether the query
  // failed.
  EXPECT_FALSE(*store_->is_trusted("fp"));
  ASSERT_TRUE(store_->trust_device("fp", "first"));
  ASSERT_TRUE(store_->trust_device("fp", "second"));
  EXPECT_TRUE(*store_->is_trusted("fp"));
  EXPECT_FALSE(*store_->is_trusted("FP"));  // stored texts compare exactly
  auto list = store_->list_trusted();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The second call replaced the alias in the existing row. No platform and an auto-accept of true
  // are what a device has when trust_device was given just a fingerprint and an alias.
  EXPECT_EQ((*list)[0], (TrustedDevice{"fp", "second", std::nullopt, true}));
  ASSERT_TRUE(store_->untrust("fp"));
  EXPECT_FALSE(*store_->is_trusted("fp"));
}

// A text is identified by its direction together with its id. insert_text answers true for a new
// row and false for a repeat. received_text has three answers: true for the same sender and body,
// false for a known id with another sender or body, and nothing when no such text was received.
TEST_F(StorageTest, TextsInsertOncePerDirectionAndRecogniseRepeats) {
  EXPECT_TRUE(*store_->insert_text(text("m1", "receive", "hi", 5), "fpA"));
  // The repeat is refused although its body differs, and the first body stays: the lookup below
  // still matches "hi".
  EXPECT_FALSE(*store_->insert_text(text("m1", "receive", "other", 6), "fpA"));
  EXPECT_TRUE(*store_->insert_text(text("m1", "send", "hi", 7), "fpA"));
  EXPECT_EQ(*store_->received_text("m1", "fpA", "hi"), std::optional<bool>(true));
  EXPECT_EQ(*store_->received_text("m1", "fpB", "hi"), std::optional<bool>(false));
  EXPECT_EQ(*store_->received_text("m1", "fpA", "hi!"), std::optional<bool>(false));
  ASSERT_TRUE(store_->insert_text(text("m2", "send", "x", 1), "fpA"));
  // m2 exists, but just as a sent text, so the lookup among received ones finds nothing.
  EXPECT_EQ(*store_->received_text("m2", "fpA", "x"), std::nullopt);
}

TEST_F(StorageTest, HistoryOrdersNewestFirstAndCountsTextBytes) {
  ASSERT_TRUE(store_->insert_transfer(transfer("a", "fp", 100)));
  ASSERT_TRUE(store_->insert_transfer(transfer("b", "fp", 100)));
  // The é takes two bytes in UTF-8 (C3 A9), so this five-character word is 6 bytes long.
  ASSERT_TRUE(store_->insert_text(text("c", "receive", "h\xC3\xA9llo", 50), "fp"));
  auto history = store_->history(200);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].id, "b");  // a tie goes by id, descending
  EXPECT_EQ((*history)[1].id, "a");
  EXPECT_EQ((*history)[2].size, 6u);  // bytes, not characters
  EXPECT_EQ((*history)[2].file_name, "");
  EXPECT_EQ((*history)[2].text, std::optional<std::string>("h\xC3\xA9llo"));
  EXPECT_EQ((*history)[0].text, std::nullopt);
  // A limit of zero is a valid request with an empty answer, not an error.
  EXPECT_TRUE(store_->history(0)->empty());
  auto conversation = store_->conversation("fp", 500);
  ASSERT_TRUE(conversation);
  // A conversation runs the other way round from the history: the text finished at 50 comes before
  // the two transfers at 100.
  EXPECT_EQ((*conversation)[0].id, "c");
  EXPECT_EQ((*conversation)[1].id, "a");  // the same tie, ascending
  EXPECT_EQ((*conversation)[2].id, "b");
}

TEST_F(StorageTest, ConversationKeepsTheNewest500OldestFirst) {
  // 600 rows in one statement: one commit instead of 600 synced ones.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "lan-transfer.sqlite3").c_str(), &raw), SQLITE_OK);
  // The recursive query counts i from 0 to 599 and uses it as the finish time. Adding 1000 gives
  // ids t1000 to t1599, all of one width, so their text order is also their time order.
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO transfer_history (id, direction, peer_alias, peer_fingerprint, file_name, size, "
                         "state, finished_at, save_path) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 599) SELECT 't' || (1000 + i), 'send', 'peer', 'fp', 'f.bin', 10, 'COMPLETED', i, "
                         "'/tmp/f.bin' FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // This row is newer than the other 600 but belongs to another peer. If the conversation did not
  // filter by fingerprint, it would appear as the last row and push out the one finished at 100.
  ASSERT_TRUE(store_->insert_transfer(transfer("other", "fp2", 10000)));
  auto rows = store_->conversation("fp", 500);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 500u);
  // Of the times 0 to 599 the newest 500 are 100 to 599. Taking the oldest 500 instead would give
  // 0 to 499.
  EXPECT_EQ(rows->front().finished_at, 100);
  EXPECT_EQ(rows->back().finished_at, 599);
  // The table now holds 601 rows, so the limit is what stops the list at 200.
  EXPECT_EQ(store_->history(200)->size(), 200u);
}

TEST_F(StorageTest, DeletesAndClearsBothTables) {
  ASSERT_TRUE(store_->insert_transfer(transfer("x", "fp", 1)));
  ASSERT_TRUE(store_->insert_text(text("x", "receive", "a", 1), "fp"));
  ASSERT_TRUE(store_->insert_text(text("x", "send", "a", 1), "fp"));
  // The id x is used once as a transfer and twice as a text, one per direction, and the delete
  // removes all three. An unknown id deletes nothing and still succeeds with 0.
  EXPECT_EQ(*store_->delete_history_entry("x"), 3);
  EXPECT_EQ(*store_->delete_history_entry("none"), 0);
  // The delete above also took the transfer x with its save path, so a new transfer is needed
  // before asking whether the path is in use.
  ASSERT_TRUE(store_->insert_transfer(transfer("y", "fp", 1)));
  EXPECT_TRUE(*store_->save_path_used("/tmp/f.bin"));
  EXPECT_FALSE(*store_->save_path_used("/tmp/other"));
  ASSERT_TRUE(store_->clear_history());
  EXPECT_TRUE(store_->history(10)->empty());
}

TEST_F(StorageTest, AFailingClearLeavesBothTables) {
  ASSERT_TRUE(store_->insert_transfer(transfer("y", "fp", 1)));
  ASSERT_TRUE(store_->insert_text(text("z", "receive", "a", 1), "fp"));
  // Another connection holds a write lock: the clear fails whole after the
  // busy wait rather than emptying one table.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "lan-transfer.sqlite3").c_str(), &other), SQLITE_OK);
  // The zero timeout belongs to this second connection alone: it fails at once if it cannot take
  // the lock. The wait under test is the store's own.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA busy_timeout=0; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  LanStatus cleared = store_->clear_history();
  // The lock is given up and the connection closed before the assertions, because a failing ASSERT
  // returns from the test at once and would leave both behind.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().kind, LanErrorKind::kSqlite);
  // One transfer and one text are both still listed, so neither table was emptied.
  EXPECT_EQ(store_->history(10)->size(), 2u);
}

TEST_F(StorageTest, SettingsAreUpsertedAndReopenKeepsRows) {
  // A setting that was never written is a successful answer without a value, not an error.
  EXPECT_EQ(*store_->setting("alias"), std::nullopt);
  ASSERT_TRUE(store_->set_setting("alias", "one"));
  ASSERT_TRUE(store_->set_setting("alias", "two"));
  ASSERT_TRUE(store_->set_receive_directory("/srv/in"));
  // Dropping the store first means that the values below must come from the file and not from an
  // object still in memory.
  store_.reset();
  auto reopened = LanStorage::open(dir_ / "lan-transfer.sqlite3");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*(*reopened)->setting("alias"), std::optional<std::string>("two"));
  EXPECT_EQ(*(*reopened)->receive_directory(), std::optional<std::string>("/srv/in"));
}

// Rows a hand edit or another program left with values the readers cannot
// take: each used to fail every list it is part of (the whole history, the
// whole trusted list, the service's open for a setting). The next open keeps
// them beside the store, removes the unreadable ones and fills the values a
// row can do without, so the rest reads again and nothing is lost.
TEST_F(StorageTest, RowsTheReadersCannotTakeAreKeptBesideTheStore) {
  ASSERT_TRUE(store_->insert_transfer(transfer("good", "fp", 5)));
  ASSERT_TRUE(store_->insert_transfer(transfer("bad-size", "fp", 4)));
  ASSERT_TRUE(store_->insert_transfer(transfer("bad-time", "fp", 3)));
  ASSERT_TRUE(store_->insert_text(text("t-good", "receive", "hello", 2), "fp"));
  ASSERT_TRUE(store_->insert_text(text("t-body", "receive", "x", 1), "fp"));
  ASSERT_TRUE(store_->trust_device("fp", "laptop"));
  ASSERT_TRUE(store_->trust_device("fp2", "phone"));
  ASSERT_TRUE(store_->set_setting("alias", "desk"));
  ASSERT_TRUE(store_->set_setting("discoverable", "0"));
  // The check for unreadable rows runs when a store is opened, so this one is released before the
  // edits and a new one is opened after them.
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "lan-transfer.sqlite3").c_str(), &db), SQLITE_OK);
  // SQLite keeps a value that cannot be converted to the column's type as it is: 'ten' stays text
  // in a number column and x'ff00' stays a blob in a text column. That is how these edits can
  // store what the readers refuse.
  for (const char* edit : {
           "UPDATE transfer_history SET size = 'ten' WHERE id = 'bad-size'",
           "UPDATE transfer_history SET finished_at = 'yesterday' WHERE id = 'bad-time'",
           "INSERT INTO transfer_history (id, direction, peer_alias, peer_fingerprint, file_name, size, state) "
           "VALUES (NULL, 'send', 'p', 'fp', 'n.bin', 1, 'FAILED')",
           "UPDATE text_messages SET body = x'ff00' WHERE id = 't-body'",
           "UPDATE trusted_devices SET alias = x'01' WHERE fingerprint = 'fp2'",
           "UPDATE trusted_devices SET platform = x'02', auto_accept = 'yes' WHERE fingerprint = 'fp'",
           "UPDATE lan_settings SET value = x'03' WHERE key = 'alias'",
       }) {
    ASSERT_EQ(sqlite3_exec(db, edit, nullptr, nullptr, nullptr), SQLITE_OK) << edit;
  }
  sqlite3_close(db);

  auto reopened = LanStorage::open(dir_ / "lan-transfer.sqlite3");
  ASSERT_TRUE(reopened) << reopened.error().display();
  LanStorage& store = **reopened;
  ASSERT_TRUE(store.set_aside());
  EXPECT_EQ(store.set_aside()->path, dir_ / "lan-transfer.dropped.json");
  // `count` is for rows taken out of the store, `filled` for rows that stay with the bad value
  // replaced. A row is filled when the bad column has a usable default, as with a finish time, a
  // platform or the auto-accept flag.
  EXPECT_EQ(store.set_aside()->count, 5u) << "bad-size, the NULL id, t-body, fp2, the alias";
  EXPECT_EQ(store.set_aside()->filled, 2u) << "bad-time, fp";

  auto history = store.history(10);
  ASSERT_TRUE(history) << history.error().display();
  std::vector<std::string> ids;
  for (const HistoryRecord& r : *history) ids.push_back(r.id);
  // The finish times are 5, 2 and none: bad-time lost its unreadable time, and a row without one
  // sorts last in a newest-first list.
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "t-good", "bad-time"}));
  EXPECT_EQ(history->back().finished_at, std::nullopt);
  auto trusted = store.list_trusted();
  ASSERT_TRUE(trusted) << trusted.error().display();
  // The bad platform became absent and the bad auto-accept 'yes' became true, while the alias was
  // kept. The other device is gone because its alias itself was unreadable.
  EXPECT_EQ(*trusted, (std::vector<TrustedDevice>{{"fp", "laptop", std::nullopt, true}}));
  EXPECT_EQ(*store.setting("alias"), std::nullopt);
  EXPECT_EQ(*store.setting("discoverable"), std::optional<std::string>("0"));

  Result<std::vector<Json>> kept = read_set_aside(dir_ / "lan-transfer.sqlite3");
  ASSERT_TRUE(kept) << kept.error().describe();
  // Five removed rows and two filled ones make seven: a filled row is copied too, with the value
  // it had before.
  ASSERT_EQ(kept->size(), 7u);
  // Finds a kept row by table and one column value. Without a match it returns an empty Json,
  // which equals none of the values expected below, so a missing row shows up as a failed
  // comparison.
  auto row_of = [&](std::string_view table, std::string_view column, const Json& value) -> Json {
    for (const Json& entry : *kept) {
      const Json& record = entry["record"];
      if (record["table"] == table && record["row"][std::string(column)] == value) return record["row"];
    }
    return Json();
  };
  // A value that was text is kept as text, while a blob is wrapped as an object with a "hex"
  // member, so the two can be told apart in the copy.
  EXPECT_EQ(row_of("transfer_history", "id", "bad-size")["size"], "ten");
  EXPECT_EQ(row_of("transfer_history", "id", "bad-time")["finished_at"], "yesterday");
  EXPECT_EQ(row_of("transfer_history", "id", nullptr)["file_name"], "n.bin");
  EXPECT_EQ(row_of("text_messages", "id", "t-body")["body"], (Json{{"hex", "ff00"}}));
  EXPECT_EQ(row_of("trusted_devices", "fingerprint", "fp2")["alias"], (Json{{"hex", "01"}}));
  EXPECT_EQ(row_of("lan_settings", "key", "alias")["value"], (Json{{"hex", "03"}}));

  // This releases the store that the reference `store` points to, so the reference must not be
  // used from here on.
  reopened->reset();
  auto again = LanStorage::open(dir_ / "lan-transfer.sqlite3");
  ASSERT_TRUE(again);
  // The first open wrote its repairs to the file, so this one finds nothing to do and leaves the
  // seven kept entries as they were.
  EXPECT_FALSE((*again)->set_aside()) << "nothing new to keep";
  EXPECT_EQ(read_set_aside(dir_ / "lan-transfer.sqlite3")->size(), 7u);
}

// One text row far too large for the kept copy (a 20 MB blob, 40 MB as it
// would be kept) beside small bad ones: the small ones are still kept and
// removed, the large one stays where it is, and the lists show every row
// that reads, at this open and at every later one. Text that is not UTF-8
// or holds a NUL cannot be shown either, and is caught the same way.
TEST_F(StorageTest, ARowTooLargeForTheCopyStaysInPlaceAndTheRestIsListed) {
  ASSERT_TRUE(store_->insert_text(text("t-good", "receive", "hello", 5), "fp"));
  ASSERT_TRUE(store_->insert_text(text("t-big", "receive", "x", 4), "fp"));
  ASSERT_TRUE(store_->insert_text(text("t-utf8", "receive", "x", 3), "fp"));
  ASSERT_TRUE(store_->insert_text(text("t-nul", "receive", "x", 2), "fp"));
  ASSERT_TRUE(store_->insert_transfer(transfer("bad-size", "fp", 1)));
  ASSERT_TRUE(store_->trust_device("fp", "laptop"));
  store_.reset();
  std::filesystem::path file = dir_ / "lan-transfer.sqlite3";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The casts to TEXT change a blob's type but not its bytes, so these two bodies pass for text by
  // type and are caught by content alone: 68 FF is an "h" and a byte that UTF-8 never uses, 61 00
  // 62 is "a", NUL, "b".
  for (const char* edit : {
           "UPDATE text_messages SET body = zeroblob(20000000) WHERE id = 't-big'",
           "UPDATE text_messages SET body = CAST(x'68ff' AS TEXT) WHERE id = 't-utf8'",
           "UPDATE text_messages SET body = CAST(x'610062' AS TEXT) WHERE id = 't-nul'",
           "UPDATE transfer_history SET size = 'ten' WHERE id = 'bad-size'",
       }) {
    ASSERT_EQ(sqlite3_exec(db, edit, nullptr, nullptr, nullptr), SQLITE_OK) << edit;
  }
  sqlite3_close(db);

  // The first pass moves three rows out. The second finds just the large one, so its count is 0
  // while `left` is still 1, and set_aside() still reports.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first open" : "the next open");
    auto reopened = LanStorage::open(file);
    ASSERT_TRUE(reopened) << reopened.error().display();
    LanStorage& store = **reopened;
    ASSERT_TRUE(store.set_aside());
    EXPECT_EQ(store.set_aside()->count, start == 0 ? 3u : 0u) << "t-utf8, t-nul, bad-size";
    EXPECT_EQ(store.set_aside()->left, 1u) << "t-big";
    EXPECT_EQ(store.set_aside()->store, file);

    auto conversation = store.conversation("fp", 50);
    ASSERT_TRUE(conversation) << conversation.error().display();
    ASSERT_EQ(conversation->size(), 1u);
    EXPECT_EQ(conversation->front().text, std::optional<std::string>("hello"));
    auto history = store.history(10);
    ASSERT_TRUE(history) << history.error().display();
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->front().id, "t-good");
    EXPECT_EQ(store.list_trusted()->size(), 1u);
  }

  // Still three after two opens: the second did not copy anything again.
  Result<std::vector<Json>> kept = read_set_aside(file);
  ASSERT_TRUE(kept) << kept.error().describe();
  ASSERT_EQ(kept->size(), 3u);
  std::vector<Json> bodies;
  for (const Json& entry : *kept) {
    if (entry["record"]["table"] == "text_messages") bodies.push_back(entry["record"]["row"]["body"]);
  }
  // Text with a NUL is still UTF-8: the copy holds it as text, escaped.
  EXPECT_EQ(bodies, (std::vector<Json>{Json{{"hex", "68ff"}}, Json(std::string("a\0b", 3))}));
  // A plain connection is used here because the store leaves this row out of its lists. For a
  // blob, length() counts bytes, so the result also shows that the body was not cut short.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT length(body) FROM text_messages WHERE id = 't-big'", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << "the large row is still in the store";
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 20000000);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// On a full disk the kept copy cannot be written: the unreadable row stays
// where it is, counted as left in the store, and the lists still show the
// rows that read. Once there is room, the next open keeps and removes it.
TEST(StorageOnAFullDisk, TheRowsThatReadAreListedWhenTheCopyCannotBeWritten) {
  QM_IN_PRIVATE_TMPFS("4m", dir);
  std::filesystem::path file = dir / "lan-transfer.sqlite3";
  {
    // The inner block releases the store at its end, before the file is edited.
    auto opened = LanStorage::open(file);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE((*opened)->insert_text({"t-good", "receive", "peer", "", "", 5, "COMPLETED", 2, std::nullopt, "hello"}, "fp"));
    ASSERT_TRUE((*opened)->insert_text({"t-bad", "receive", "peer", "", "", 1, "COMPLETED", 1, std::nullopt, "x"}, "fp"));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE text_messages SET body = x'ff' WHERE id = 't-bad'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The disk is filled after the edit above, which needs room of its own to be written.
  test::fill_leaving(dir, 0);

  auto full = LanStorage::open(file);
  // Opening must succeed even though the repair could not be done; the outcome is reported through
  // `left` and not as an error.
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_TRUE((*full)->set_aside());
  EXPECT_EQ((*full)->set_aside()->count, 0u);
  EXPECT_EQ((*full)->set_aside()->left, 1u);
  auto conversation = (*full)->conversation("fp", 50);
  ASSERT_TRUE(conversation) << conversation.error().display();
  ASSERT_EQ(conversation->size(), 1u);
  EXPECT_EQ(conversation->front().id, "t-good");
  full->reset();

  // Removing the filler gives the space back, so the same row that was left before is now copied
  // and counted.
  std::filesystem::remove(dir / "filler");
  auto roomy = LanStorage::open(file);
  ASSERT_TRUE(roomy) << roomy.error().display();
  ASSERT_TRUE((*roomy)->set_aside());
  EXPECT_EQ((*roomy)->set_aside()->count, 1u);
  EXPECT_EQ((*roomy)->set_aside()->left, 0u);
  EXPECT_EQ(read_set_aside(file)->size(), 1u);
}

}  // namespace
}  // namespace qm::lan
