#include "platform/set_aside.h"

#include <algorithm>

#include <gtest/gtest.h>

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
    write_file(tmp / "a.dropped.json.old", "an older damaged copy");
    auto answer = set_records_aside(file, {Json("kept")}, options_of("", 1000));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(read_file(tmp / "a.dropped.json.old"), c.bytes);
    auto entries = read_set_aside(file);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0]["record"], Json("kept"));
  }
}

TEST(SetRecordsAside, AFailedWriteAnswersTheWritersError) {
  TempDir tmp;
  write_file(tmp / "blocker", "a file where the folder should be");
  auto answer = set_records_aside(tmp / "blocker" / "a.json", {Json(1)});
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace qm
