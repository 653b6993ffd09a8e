#include "platform/set_aside.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using test::mode_of;
using test::read_file;
using test::write_file;

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

SetAsideOptions options_of(std::string reason, std::size_t limit = kSetAsideLimit,
                           std::optional<std::chrono::system_clock::time_point> now = std::nullopt) {
  SetAsideOptions options;
  options.reason = std::move(reason);
  options.limit = limit;
  options.now = now;
  return options;
}

TEST(SetAsidePath, SitsBesideTheFileWithoutItsLastExtension) {
  EXPECT_EQ(set_aside_path("/d/subscriptions.json"), std::filesystem::path("/d/subscriptions.dropped.json"));
  EXPECT_EQ(set_aside_path("/d/history"), std::filesystem::path("/d/history.dropped.json"));
  EXPECT_EQ(set_aside_path("/d/lan.trusted.json"), std::filesystem::path("/d/lan.trusted.dropped.json"));
}

TEST(SetRecordsAside, KeepsEachRecordAsItWasWithWhenWhyAndWhence) {
  TempDir tmp;
  std::filesystem::path file = tmp / "subscriptions.json";
  Json cut = Json{{"id", "a"}, {"raw", 5}};
  auto answer = set_records_aside(file, {cut, Json("not even an object")},
                                  options_of("incomplete", kSetAsideLimit, at_ms(1798184400123)));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->path, tmp / "subscriptions.dropped.json");
  EXPECT_EQ(answer->count, 2u);
  EXPECT_EQ(answer->dropped, 0u);
  EXPECT_EQ(mode_of(answer->path), 0600u);

  auto entries = read_set_aside(file);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (Json{{"setAsideAt", "2026-12-25T07:40:00.123Z"},
                                 {"from", "subscriptions.json"},
                                 {"reason", "incomplete"},
                                 {"record", cut}}));
  EXPECT_EQ((*entries)[1]["record"], Json("not even an object"));
  // One entry a line: a user can find and mend a record by hand.
  std::string text = read_file(answer->path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(SetRecordsAside, AddsAfterWhatEarlierCleaningsKept) {
  TempDir tmp;
  std::filesystem::path file = tmp / "history.json";
  ASSERT_TRUE(set_records_aside(file, {Json(1)}).has_value());
  ASSERT_TRUE(set_records_aside(file, {Json(2), Json(3)}).has_value());
  auto entries = read_set_aside(file);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*entries)[i]["record"], Json(i + 1));
  EXPECT_FALSE((*entries)[0].contains("reason"));
}

TEST(SetRecordsAside, NothingToKeepWritesNothing) {
  TempDir tmp;
  auto answer = set_records_aside(tmp / "a.json", {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->count, 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "a.dropped.json"));
}

TEST(SetRecordsAside, TheOldestEntriesGoWhenTheCopyIsFull) {
  TempDir tmp;
  std::filesystem::path file = tmp / "a.json";
  std::string chunk(100, 'x');
  SetAsideOptions options = options_of("", 600);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(set_records_aside(file, {Json{{"n", i}, {"pad", chunk}}}, options).has_value());
  auto answer = set_records_aside(file, {Json{{"n", 4}, {"pad", chunk}}, Json{{"n", 5}, {"pad", chunk}}}, options);
  ASSERT_TRUE(answer.has_value());
  EXPECT_GT(answer->dropped, 0u);
  EXPECT_LE(read_file(answer->path).size(), 600u);
  auto entries = read_set_aside(file);
  ASSERT_TRUE(entries.has_value());
  // What is kept is a run of the newest, in order, ending with this call's.
  ASSERT_GE(entries->size(), 2u);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i]["record"]["n"], static_cast<int>(6 - entries->size() + i));
  }
}

// The caller learns that its records found no room and keeps them.
TEST(SetRecordsAside, RefusesRecordsThatAloneExceedTheLimitAndLeavesTheCopy) {
  TempDir tmp;
  std::filesystem::path file = tmp / "a.json";
  ASSERT_TRUE(set_records_aside(file, {Json(1)}).has_value());
  std::string before = read_file(set_aside_path(file));
  auto answer = set_records_aside(file, {Json(std::string(2000, 'y'))}, options_of("", 1000));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().key, "native.fileTooLarge");
  EXPECT_EQ(read_file(set_aside_path(file)), before);
}

TEST(SetRecordsAside, AnUnreadableCopyMovesAsideWholeAndANewOneStarts) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"cut", "[\n{\"setAsideAt\":\"x\",\"rec"}, Case{"object", "{}"},
                        Case{"not UTF-8", "[\"\xff\"]"}, Case{"over the limit", "[" + std::string(2000, ' ') + "]"}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::path file = tmp / "a.json";
    write_file(set_aside_path(file), c.bytes);
    auto answer = set_records_aside(file, {Json("kept")}, options_of("", 1000));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(read_file(tmp / "a.dropped.json.old"), c.bytes);
    auto entries = read_set_aside(file);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0]["record"], Json("kept"));
  }
}

// A copy damaged again after an earlier damaged one was moved aside: both
// are kept, each under its own number, and neither is ever written over.
// A folder or a link where the copy should be moves aside the same way.
// Once every number is taken, nothing moves and nothing is written.
TEST(SetRecordsAside, EveryDamagedCopyKeepsItsOwnNumber) {
  TempDir tmp;
  std::filesystem::path file = tmp / "a.json";
  std::filesystem::path copy = set_aside_path(file);
  write_file(copy, "first damage");
  ASSERT_TRUE(set_records_aside(file, {Json(1)}).has_value());
  write_file(copy, "second damage");
  auto second = set_records_aside(file, {Json(2)});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(read_file(tmp / "a.dropped.json.old"), "first damage");
  EXPECT_EQ(read_file(tmp / "a.dropped.json.old-2"), "second damage");
  EXPECT_EQ((*read_set_aside(file))[0]["record"], Json(2));

  std::filesystem::remove(copy);
  std::filesystem::create_directories(copy / "inside");
  ASSERT_TRUE(set_records_aside(file, {Json(3)}).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a.dropped.json.old-3" / "inside"));
  std::filesystem::remove(copy);
  std::filesystem::create_symlink(tmp / "elsewhere.txt", copy);
  write_file(tmp / "elsewhere.txt", "the user's own file");
  ASSERT_TRUE(set_records_aside(file, {Json(4)}).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "a.dropped.json.old-4"));
  EXPECT_EQ(read_file(tmp / "elsewhere.txt"), "the user's own file");

  for (int n = 5; n <= 10; ++n) write_file(tmp / ("a.dropped.json.old-" + std::to_string(n)), "taken");
  write_file(copy, "eleventh damage");
  auto full = set_records_aside(file, {Json(11)});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().key, "native.damagedCopiesFull");
  EXPECT_EQ(read_file(copy), "eleventh damage");
  EXPECT_EQ(read_file(tmp / "a.dropped.json.old"), "first damage");
}

// A save refused after its records were kept (the disk filled between the
// copy and the list) is retried with the same records: each is kept once,
// and the older, different entries stay.
TEST(SetRecordsAside, ARecordAlreadyKeptFromTheSameFileIsNotKeptAgain) {
  TempDir tmp;
  std::filesystem::path file = tmp / "subscriptions.json";
  Json older = Json{{"id", "old"}, {"pad", std::string(300, 'o')}};
  Json cut = Json{{"id", "z"}, {"name", "Cut"}, {"pad", std::string(300, 'z')}};
  ASSERT_TRUE(set_records_aside(file, {older}, options_of("", 1000)).has_value());
  for (int retry = 0; retry < 5; ++retry) {
    auto answer = set_records_aside(file, {cut}, options_of("unusable", 1000));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->count, 1u) << "the record is kept";
    EXPECT_EQ(answer->dropped, 0u);
  }
  auto entries = read_set_aside(file);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0]["record"], older);
  EXPECT_EQ((*entries)[1]["record"], cut);
  // The same record from another file is that file's own entry.
  ASSERT_TRUE(set_records_aside(tmp / "other.json", {cut}).has_value());
  ASSERT_TRUE(set_records_aside(file, {cut, Json("new")}, options_of("", 1000)).has_value());
  entries = read_set_aside(file);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2]["record"], Json("new"));
}

TEST(SetRecordsAside, AFailedWriteAnswersTheWritersError) {
  TempDir tmp;
  write_file(tmp / "blocker", "a file where the folder should be");
  auto answer = set_records_aside(tmp / "blocker" / "a.json", {Json(1)});
  EXPECT_FALSE(answer.has_value());
}

// A file no kept copy of records can hold stays whole under a name of its
// own: the bytes as they were, the link and not its target when a link is
// in the file's place, once however many starts ask, and never over a name
// something else holds.
TEST(KeepFileWhole, KeepsTheFileUnderAFreeNameOnce) {
  TempDir tmp;
  std::filesystem::path file = tmp / "shortcuts.json";
  EXPECT_EQ(*keep_file_whole(file), std::nullopt) << "nothing to keep";
  std::string big(2 * 1024 * 1024, 'k');
  write_file(file, big);
  write_file(tmp / "shortcuts.json.kept", "someone else's");
  auto kept = keep_file_whole(file);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  ASSERT_TRUE(*kept);
  EXPECT_EQ(**kept, tmp / "shortcuts.json.kept-2");
  EXPECT_EQ(read_file(tmp / "shortcuts.json.kept"), "someone else's");
  EXPECT_EQ(*keep_file_whole(file), *kept) << "kept once";
  ASSERT_TRUE(atomic_write_file(file, "{}"));
  EXPECT_TRUE(read_file(**kept) == big) << "a replacement of the file leaves the kept one";

  std::filesystem::path link = tmp / "linked.json";
  write_file(tmp / "target.json", "the target");
  std::filesystem::create_symlink(tmp / "target.json", link);
  auto linked = keep_file_whole(link);
  ASSERT_TRUE(linked && *linked);
  EXPECT_TRUE(std::filesystem::is_symlink(**linked));

  std::filesystem::path folder = tmp / "folder.json";
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(keep_file_whole(folder).has_value()) << "a folder is not linked";
  for (std::size_t n = 1; n <= kKeptNames; ++n) write_file(kept_whole_path(tmp / "full.json", n), "taken");
  write_file(tmp / "full.json", "mine");
  EXPECT_FALSE(keep_file_whole(tmp / "full.json").has_value());
}

}  // namespace
}  // namespace qm
