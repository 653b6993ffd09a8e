/*
 * Drives the subscription store against real files in a temporary folder, first through the two
 * plain calls that save and load the list, then through the document calls that add revisions and
 * an active id. Most tests store a good state, provoke one change or refusal, and then read both
 * the list and the folder of texts beside it, because a correct answer alone would not show a lost
 * or leftover file. Loaded lists are often compared as parsed JSON where spacing may differ, and
 * as exact text where the input is already in the form the store writes. The document tests share
 * one fixture, whose list, settings store and revision counter live and end together.
 */
#include "subscriptions/subscriptions_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_keys.h"
#include "subscriptions/subscriptions_commands.h"
#include "testing/private_tmpfs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using test::mode_of;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

// Spelled out instead of computed, so the test that uses it also checks sha256_hex against a value
// that does not come from sha256_hex.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sorted because a directory is walked in no promised order, so results can be compared with a
// fixed vector. With the error code passed in, a folder that does not exist gives an empty vector
// instead of an exception; an empty result therefore does not prove that the folder is there.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Rebuilds the file name from the text by the store's own digest function, so it pins the naming
// scheme and not the digest itself.
std::string copy_name(std::string_view text) { return sha256_hex(text) + ".source"; }

// Ids are the positions "0", "1" and so on. Two lists built here thus reuse ids for different
// texts: {"old", "kept"} gives "kept" the id "1", while {"kept"} alone gives it "0".
std::string list_with_sources(const std::vector<std::string>& sources) {
  std::string out = "[";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) out += ",";
    // Each record goes through dump, so a source with quotes or control characters would still
    // give valid JSON.
    out += Json{{"id", std::to_string(i)}, {"sourceRaw", sources[i]}}.dump();
  }
  return out + "]";
}

// A missing file is a success with the text "null", not an error: a first start must be
// distinguishable from a list that cannot be read.
TEST(SubscriptionsStore, LoadBeforeAnySaveAnswersNull) {
  TempDir tmp;
  Result<std::string> loaded = read_subscription_list(tmp / "subscriptions.json");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, "null");
}

// The list comes back as the page sent it, value for value; its texts are
// in files of their own, not in the list.
TEST(SubscriptionsStore, RoundTripKeepsEveryValueAndTheTextsOutOfTheList) {
  TempDir tmp;
  // Escapes and non-ASCII text must survive.
  const std::string data =
      "[ {\"name\": \"B\\u00e9\", \"id\":\"2\",\n\t\"sourceRaw\":\"vmess://x\"},\r\n {\"id\":1,\"raw\":\"\xc3\xa9\"} ]  \n";
  ASSERT_TRUE(save_subscription_sources(tmp.path(), data).has_value());
  Result<std::string> loaded = read_subscription_list(tmp / "subscriptions.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
  EXPECT_EQ(Json::parse(*loaded), Json::parse(data));
  std::string file = read_file(tmp / "subscriptions.json");
  EXPECT_EQ(file.find("vmess://x"), std::string::npos) << file;
  // Hashing and storing work on the decoded text: the two UTF-8 bytes are the whole file, with no
  // JSON quotes around them.
  EXPECT_EQ(read_file(tmp / "subscription-sources" / copy_name("\xc3\xa9")), "\xc3\xa9");
  // Subscription texts can hold credentials, so the modes are checked on the list and on the
  // folder: owner only.
  EXPECT_EQ(mode_of(tmp / "subscriptions.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / "subscription-sources"), 0700u);
  EXPECT_EQ(read_file(tmp / "subscription-sources" / copy_name("vmess://x")), "vmess://x");

  // An empty list names no text, so this save must prune both copies written above, while the
  // folder itself may remain.
  ASSERT_TRUE(save_subscription_sources(tmp.path(), "[]").has_value());
  EXPECT_EQ(*read_subscription_list(tmp / "subscriptions.json"), "[]");
  EXPECT_TRUE(names_in(tmp / "subscription-sources").empty());
}

TEST(SubscriptionsStore, OneCopyPerDistinctSourceAndEmptyTextGetsItsDigest) {
  TempDir tmp;
  ASSERT_TRUE(save_subscription_sources(tmp.path(), list_with_sources({"a", "a", ""})).has_value());
  // Three records give two files, since the two "a" records share one. Which digest sorts first is
  // not obvious, so min and max put the expected names in the order names_in returns.
  EXPECT_EQ(names_in(tmp / "subscription-sources"),
            (std::vector<std::string>{std::min(copy_name("a"), std::string(kEmptyDigest) + ".source"),
                                      std::max(copy_name("a"), std::string(kEmptyDigest) + ".source")}));
  EXPECT_EQ(read_file(tmp / "subscription-sources" / (std::string(kEmptyDigest) + ".source")), "");
}

TEST(SubscriptionsStore, PruningDeletesOnlyStaleCopies) {
  TempDir tmp;
  fs::path sources = tmp / "subscription-sources";
  ASSERT_TRUE(save_subscription_sources(tmp.path(), list_with_sources({"old", "kept"})).has_value());
  // Pruning accepts upper-case hex digits as a digest name too, so this file counts as a stale
  // copy although the store writes lower case only.
  std::string upper = std::string(64, 'A') + ".source";
  write_file(sources / upper, "stale");
  // This file and the next two miss the pattern of 64 hex digits plus ".source" in one way each:
  // another form of name, 63 digits, and a letter that is not hex. Pruning must leave them, as
  // they may belong to someone else.
  write_file(sources / "notes.txt", "user file");
  write_file(sources / (std::string(63, 'a') + ".source"), "too short a name");
  write_file(sources / (std::string(64, 'g') + ".source"), "not hex");

  ASSERT_TRUE(save_subscription_sources(tmp.path(), list_with_sources({"kept"})).has_value());
  std::vector<std::string> left = names_in(sources);
  EXPECT_TRUE(std::ranges::find(left, copy_name("kept")) != left.end());
  EXPECT_TRUE(std::ranges::find(left, copy_name("old")) == left.end());
  EXPECT_TRUE(std::ranges::find(left, upper) == left.end());
  EXPECT_TRUE(std::ranges::find(left, "notes.txt") != left.end());
  // The four are the copy of "kept", notes.txt, the name that is one digit short and the one that
  // is not hex.
  EXPECT_EQ(left.size(), 4u);

  ASSERT_TRUE(save_subscription_sources(tmp.path(), "[]").has_value());
  // With no text named any more only the copy of "kept" goes, from four files to three. The
  // foreign files survive a save that empties the list as well.
  EXPECT_EQ(names_in(sources).size(), 3u);
}

TEST(SubscriptionsStore, RefusedSavesKeepTheStoredListAndPruneNothing) {
  TempDir tmp;
  const std::string stored = list_with_sources({"first"});
  ASSERT_TRUE(save_subscription_sources(tmp.path(), stored).has_value());

  struct Case {
    std::string data;
    const char* key;
  };
  // 200 levels of nesting pass the limit of 128 while the brackets still match, so only the depth
  // can be the reason for the refusal.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"", "native.subscriptionListInvalid"},
      {"{}", "native.subscriptionListInvalid"},
      {"null", "native.subscriptionListInvalid"},
      {"[] []", "native.subscriptionListInvalid"},
      {"\xEF\xBB\xBF[]", "native.subscriptionListInvalid"},
      {deep, "native.subscriptionListInvalid"},
      {"[{\"sourceRaw\":1,\"sourceRaw\":\"x\"}]", "native.subscriptionListInvalid"},
      {"[{\"sourceRaw\":\"ok\"},{\"sourceRaw\":null}]", "native.subscriptionListInvalid"},
      {"[{\"sourceRaw\":[\"x\"]}]", "native.subscriptionListInvalid"},
      {list_with_sources({std::string(kSubscriptionSourceLimit + 1, 's')}), "error.subscriptionTooLarge"},
  };
  // The cases run one after another on the same folder, so damage done by one would also show in
  // those after it.
  for (const Case& c : cases) {
    Status saved = save_subscription_sources(tmp.path(), c.data);
    // The label is cut to 60 bytes because the last case carries more than 2 MiB of text.
    ASSERT_FALSE(saved.has_value()) << c.data.substr(0, 60);
    EXPECT_EQ(saved.error().key, c.key) << c.data.substr(0, 60);
    EXPECT_EQ(Json::parse(*read_subscription_list(tmp / "subscriptions.json")), Json::parse(stored));
    // The listed text must still have its file: pruning before the list is safely replaced would
    // leave a stored list whose text is gone.
    EXPECT_TRUE(fs::exists(tmp / "subscription-sources" / copy_name("first")));
  }
}

TEST(SubscriptionsStore, SizeLimitsAreInclusive) {
  TempDir tmp;
  std::string source(kSubscriptionSourceLimit, 's');
  ASSERT_TRUE(save_subscription_sources(tmp.path(), list_with_sources({source})).has_value());
  // The size on disk is exactly 2097152 bytes, so a source at the limit is stored whole and not
  // shortened.
  EXPECT_EQ(fs::file_size(tmp / "subscription-sources" / copy_name(source)), kSubscriptionSourceLimit);

  // A list of exactly 16 MiB: an array padded with trailing whitespace.
  std::string list = "[{\"a\":1}]";
  // The array takes 9 bytes and spaces fill the rest up to 16777216. The limit is on the text as
  // sent, whitespace included, even though there is next to nothing to store.
  list.resize(kSubscriptionListLimit, ' ');
  ASSERT_TRUE(save_subscription_sources(tmp.path(), list).has_value());
  EXPECT_EQ(Json::parse(*read_subscription_list(tmp / "subscriptions.json")), Json::parse(list));
  // One byte more, 16777217, is still valid JSON, so the refusal that follows can come from the
  // size alone.
  list.push_back(' ');
  Status over = save_subscription_sources(tmp.path(), list);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().key, "native.subscriptionListInvalid");

  // The same limit on load, for a file written by someone else.
  write_file(tmp / "subscriptions.json", list);
  Result<std::string> loaded = read_subscription_list(tmp / "subscriptions.json");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().key, "native.subscriptionListInvalid");
}

TEST(SubscriptionsStore, CorruptOrForeignStoreIsRefusedAndLeftInPlace) {
  TempDir tmp;
  const std::pair<const char*, std::string> contents[] = {
      {"null", "null"},
      {"object", "{}"},
      {"bom", "\xEF\xBB\xBF[]"},
      {"truncated", "[{\"id\":"},
      {"latin1", "[\"\xE9\"]"},
      {"two values", "[] 1"},
  };
  for (const auto& [label, bytes] : contents) {
    // The loader takes any path, so each case gets a file named after its label and no case sees
    // the bytes of another.
    fs::path file = tmp / label;
    write_file(file, bytes);
    Result<std::string> loaded = read_subscription_list(file);
    ASSERT_FALSE(loaded.has_value()) << label;
    EXPECT_EQ(loaded.error().key, "native.subscriptionListInvalid") << label;
    // A refused file must keep its bytes, so that its owner can still repair it; the loader may
    // rewrite a list only when it could read it.
    EXPECT_EQ(read_file(file), bytes) << label;
  }

  fs::create_directory(tmp / "dir");
  write_file(tmp / "target", "[]");
  // The link's target is a valid empty list, so a loader that followed links would succeed here.
  // The refusal must rest on the kind of file, not on its content.
  fs::create_symlink(tmp / "target", tmp / "link");
  // Opening a FIFO for reading normally waits for a writer, and there is none. The loader must
  // refuse it without such a wait, or this test would hang.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  for (const char* name : {"dir", "link", "fifo"}) {
    Result<std::string> loaded = read_subscription_list(tmp / name);
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error().key, "native.subscriptionListInvalid") << name;
  }
}


// Nine subscriptions that each carry a rule provider of megabytes: the old
// one-document list filled at the eighth and refused the ninth as
// malformed. The list now holds names of files, and stays small.
TEST(SubscriptionsStore, LargeProfilesStayOutOfTheListAndComeBackWhole) {
  TempDir tmp;
  Json list = Json::array();
  std::set<std::string> kept;
  for (int i = 0; i < 9; ++i) {
    // 2097136 bytes, 16 below the limit for a source. The letter runs from 'a' to 'i', so no two
    // records share a text and none of the files can be saved by deduplication.
    std::string provider(2 * 1024 * 1024 - 16, static_cast<char>('a' + i));
    list.push_back(Json{{"id", std::to_string(i)}, {"name", "n" + std::to_string(i)}, {"url", "https://e.example/" + std::to_string(i)},
                        {"raw", "{\"rules\":\"" + provider + "\"}"}, {"sourceRaw", provider}});
    // As a page sends it: the texts of the new record only.
    Json sent = Json::array();
    for (const Json& record : list) {
      Json copy = record;
      // The set holds the ids of earlier rounds only. In the last round records 0 to 7 go out
      // without their texts and record 8 with both, so each save sends about 4 MiB however long
      // the list is.
      if (kept.contains(copy["id"].get<std::string>())) {
        copy.erase("raw");
        copy.erase("sourceRaw");
      }
      sent.push_back(std::move(copy));
    }
    Status saved = save_subscription_sources(tmp.path(), sent.dump(), kept);
    kept.insert(std::to_string(i));
    ASSERT_TRUE(saved.has_value()) << i << ": " << saved.error().describe();
  }
  // The nine records carry about 36 MiB of text, more than twice what the list may hold, yet the
  // list stays below 4 KiB because it stores digests in their place.
  EXPECT_LT(fs::file_size(tmp / "subscriptions.json"), 4096u);
  Result<std::string> loaded = read_subscription_list(tmp / "subscriptions.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
  EXPECT_EQ(Json::parse(*loaded), list);
  // Two files a record: the profile wraps the provider in a JSON object, so it differs from the
  // source and has a digest of its own.
  EXPECT_EQ(names_in(tmp / "subscription-sources").size(), 18u);
}

TEST(SubscriptionsStore, AKeptRecordKeepsItsStoredTextsAndAStaleOneIsRefused) {
  TempDir tmp;
  Json first{{"id", "a"}, {"name", "A"}, {"raw", "profile a"}, {"sourceRaw", "source a"}};
  ASSERT_TRUE(save_subscription_sources(tmp.path(), Json::array({first}).dump()));
  // The page sends the record without its texts, and a new one with them.
  Json sent = Json::array({Json{{"id", "a"}, {"name", "A renamed"}}, Json{{"id", "b"}, {"raw", "profile b"}}});
  // Only the texts of "a" come from the stored record; its other members are taken as sent, so the
  // new name wins. Record "b" is not in the set and is stored just as it came, without a source.
  ASSERT_TRUE(save_subscription_sources(tmp.path(), sent.dump(), {"a"}));
  Json loaded = Json::parse(*read_subscription_list(tmp / "subscriptions.json"));
  EXPECT_EQ(loaded, Json::parse(R"([{"id":"a","name":"A renamed","raw":"profile a","sourceRaw":"source a"},
                                    {"id":"b","raw":"profile b"}])"));
  // A page that kept a record another page removed is behind.
  Status stale = save_subscription_sources(tmp.path(), R"([{"id":"gone"}])", {"gone"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().key, "native.stateChanged");
  EXPECT_EQ(Json::parse(*read_subscription_list(tmp / "subscriptions.json")), loaded);
}

TEST(SubscriptionsStore, APageCannotPointARecordAtAFile) {
  TempDir tmp;
  write_file(tmp / "secret", "not for pages");
  // A real digest of a real text, so that the sent "storedBodies" looks right for one member and
  // tries to leave the folder with the other.
  std::string digest = sha256_hex("not for pages");
  const std::string sent = R"([{"id":"a","storedBodies":{"raw":"../secret","sourceRaw":")" + digest + R"("}}])";
  ASSERT_TRUE(save_subscription_sources(tmp.path(), sent));
  // The whole member disappears, and no text takes its place. The exact comparison also proves
  // that no empty "raw" or "sourceRaw" is left behind.
  EXPECT_EQ(*read_subscription_list(tmp / "subscriptions.json"), R"([{"id":"a"}])");
  // Nor a hand edit of the stored list.
  write_file(tmp / "subscriptions.json", R"([{"id":"a","storedBodies":{"raw":"../secret","x":")" + digest + R"("}}])");
  // On this path the loader meets the names itself, with no save to drop them. A value that is not
  // a digest and a member that is not one of the two texts are both ignored, and "storedBodies"
  // never reaches the answer.
  EXPECT_EQ(*read_subscription_list(tmp / "subscriptions.json"), R"([{"id":"a"}])");
}

TEST(SubscriptionsStore, AListWithItsTextsInsideMovesOutOnceAndIsKeptWhole) {
  TempDir tmp;
  // The bare 7 is no record and has no texts, yet it must survive the move. The line break at the
  // end shows whether the kept file is a byte copy or was written anew from the parsed list.
  const std::string old_list = "[{\"id\":\"a\",\"raw\":\"profile\",\"sourceRaw\":\"source\",\"name\":\"A\"}, 7]\n";
  write_file(tmp / "subscriptions.json", old_list);
  Result<std::string> loaded = read_subscription_list(tmp / "subscriptions.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();
  EXPECT_EQ(Json::parse(*loaded), Json::parse(old_list));
  EXPECT_EQ(read_file(tmp / "subscriptions.json.kept"), old_list) << "the old list is kept byte for byte";
  std::string moved = read_file(tmp / "subscriptions.json");
  EXPECT_EQ(moved.find("profile"), std::string::npos) << moved;
  EXPECT_EQ(read_file(tmp / "subscription-sources" / copy_name("profile")), "profile");
  // Once: a second load finds nothing to move and keeps nothing more.
  EXPECT_EQ(Json::parse(*read_subscription_list(tmp / "subscriptions.json")), Json::parse(old_list));
  // The same bytes after a second load show that a list already in the new form is left alone.
  EXPECT_EQ(read_file(tmp / "subscriptions.json"), moved);
  EXPECT_FALSE(fs::exists(tmp / "subscriptions.json.kept-2"));
}

// A text whose file is gone or changed leaves its record without it; the
// rest of the list reads as it was.
TEST(SubscriptionsStore, ALostTextLeavesOnlyItsRecordShort) {
  TempDir tmp;
  ASSERT_TRUE(save_subscription_sources(tmp.path(), R"([{"id":"a","raw":"ra"},{"id":"b","raw":"rb"}])"));
  // The file keeps its name but no longer matches its digest. The loader must notice this from the
  // content, since the file is present and readable.
  write_file(tmp / "subscription-sources" / copy_name("ra"), "changed by hand");
  EXPECT_EQ(Json::parse(*read_subscription_list(tmp / "subscriptions.json")),
            Json::parse(R"([{"id":"a"},{"id":"b","raw":"rb"}])"));
}
TEST(SubscriptionsStore, AFailedWriteAnswersTheWriterErrorAndKeepsTheList) {
  TempDir tmp;
  const std::string stored = list_with_sources({"first"});
  // Stored first so that the failed save has something to lose.
  ASSERT_TRUE(save_subscription_sources(tmp.path(), stored).has_value());
  // A folder where the new text's file should be: it cannot be written.
  fs::create_directories(tmp / "subscription-sources" / copy_name("second") / "in the way");
  // A file cannot be renamed over a folder that is not empty, so writing the text fails before the
  // list is touched.
  Status saved = save_subscription_sources(tmp.path(), list_with_sources({"second"}));
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().key.empty());
  // The input is valid, so the error must come from the write; the key for a malformed list would
  // mislead the user.
  EXPECT_NE(saved.error().key, "native.subscriptionListInvalid");
  EXPECT_EQ(Json::parse(*read_subscription_list(tmp / "subscriptions.json")), Json::parse(stored));
  EXPECT_TRUE(fs::exists(tmp / "subscription-sources" / copy_name("second") / "in the way"));
}

TEST(SubscriptionsStore, OverlappingSavesKeepEveryCopyTheStoredListNames) {
  TempDir tmp;
  // Each thread saves lists of its own sources; whichever list is stored
  // last, every copy it names must exist afterwards.
  constexpr int kThreads = 4;
  // 4 threads with 25 rounds make 100 saves of 8 texts each, and the thread and round in each text
  // make all 800 different. A save can therefore never be rescued by a copy that another one
  // wrote.
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<std::string> sources;
        for (int k = 0; k < 8; ++k) sources.push_back("t" + std::to_string(t) + "r" + std::to_string(r) + "k" + std::to_string(k));
        // Failures are counted in an atomic and checked on the main thread after the join.
        if (!save_subscription_sources(tmp.path(), list_with_sources(sources)).has_value()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  Result<std::string> stored = read_subscription_list(tmp / "subscriptions.json");
  ASSERT_TRUE(stored.has_value());
  Json list = Json::parse(*stored);
  std::vector<std::string> expected;
  for (const Json& record : list) expected.push_back(copy_name(record["sourceRaw"].get<std::string>()));
  std::sort(expected.begin(), expected.end());
  // Equality checks both directions: a missing name means one save pruned another's copy, and an
  // extra name means the last save left stale copies behind.
  EXPECT_EQ(names_in(tmp / "subscription-sources"), expected);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The document of one data folder: its list, and the active id in a
// settings store of its own.
struct DocumentFixture : ::testing::Test {
  // Member order matters: the settings path needs this folder, and the document below takes its
  // path and pointers from the members above it.
  test::TempDir tmp;
  std::shared_ptr<SettingsStore> settings = load_settings_store(tmp / "velmora-settings.json");
  host::StateRevisions revisions;
  // The document only borrows the settings store and the counter; the fixture owns them for the
  // whole test.
  SubscriptionsDocument document{tmp.path(), settings.get(), &revisions};

  // Each record has the same "raw", so all records of a list share one text file. Static, so the
  // test outside the fixture can use it too.
  static std::string record(const std::string& id, const std::string& name, const std::string& url) {
    return Json{{"id", id}, {"name", name}, {"url", url}, {"raw", "{}"}, {"updatedAt", "2026-01-01T00:00:00.000Z"}}.dump();
  }
  // Joins with no spaces, which lets the tests compare the stored list with this string directly.
  static std::string list(const std::vector<std::string>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
    return out + "]";
  }
  // The document without the list file's time, which only the test of it
  // looks at.
  Json read() {
    Json answer = *read_subscriptions_document(document);
    answer.erase("storedAt");
    return answer;
  }
};

TEST_F(DocumentFixture, AChangeOnTheRevisionAPageShowedGoesThroughAndOneThatIsBehindDoesNot) {
  // Before any change the revision is 0, and both the list and the active id are null instead of
  // empty.
  EXPECT_EQ(read(), (Json{{"revision", 0}, {"data", nullptr}, {"active", nullptr}}));
  std::string daily = list({record("a", "Daily", "https://sub.example/daily")});
  // Each change names the revision it builds on and answers the next one: the save goes from 0 to
  // 1, the choice of "a" from 1 to 2. List and active id share the one counter.
  ASSERT_EQ(replace_subscription_list(document, daily, 0), 1u);
  ASSERT_EQ(choose_active_subscription(document, "a", 1), 2u);
  EXPECT_EQ(read(), (Json{{"revision", 2}, {"data", daily}, {"active", "a"}}));

  // A page that still shows revision 1 replaces nothing.
  std::string other = list({record("b", "Third", "https://sub.example/third")});
  Result<std::uint64_t> behind = replace_subscription_list(document, other, 1);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().key, "native.stateChanged");
  // Even clearing the active id is refused on an old revision, because the page may not have seen
  // which one is active now.
  Result<std::uint64_t> late = choose_active_subscription(document, "", 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().key, "native.stateChanged");
  EXPECT_EQ(read(), (Json{{"revision", 2}, {"data", daily}, {"active", "a"}}));

  // Revision 2 is current here, so this refusal is about the id alone: "b" was only in the list
  // refused above.
  Result<std::uint64_t> gone = choose_active_subscription(document, "b", 2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().key, "error.subscriptionGone");
  // A refused change must not advance the counter, or pages that are up to date would be turned
  // away.
  EXPECT_EQ(revisions.current(host::StateDocument::kSubscriptions), 2u);
}

TEST_F(DocumentFixture, TheSameNameAndAddressAreRefusedASecondTime) {
  std::string first = record("a", "Daily", "https://sub.example/daily");
  // Without a basis the revision check is skipped, so the refusals in this test can come only from
  // the comparison of name and address.
  ASSERT_TRUE(replace_subscription_list(document, list({first}), std::nullopt));
  struct Case {
    const char* what;
    std::string added;
    bool refused;
  };
  for (const Case& c : {Case{"the same name and address", record("b", "Daily", "https://sub.example/daily"), true},
                        Case{"the same name, another address", record("c", "Daily", "https://sub.example/other"), false},
                        Case{"another name, the same address", record("d", "Work", "https://sub.example/daily"), false}}) {
    Result<std::uint64_t> saved = replace_subscription_list(document, list({first, c.added}), std::nullopt);
    EXPECT_EQ(!saved, c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(saved.error().text(), R"({"key":"native.subscriptionExists","values":{"name":"Daily"}})") << c.what;
      EXPECT_EQ(read()["data"], list({first})) << c.what;
    }
    // Goes back to the single record, so that an addition accepted in one case does not count as
    // stored in the next.
    ASSERT_TRUE(replace_subscription_list(document, list({first}), std::nullopt));
  }

  // A list that already held twins (saved by an older version) still takes
  // its other edits.
  std::string twin = record("b", "Daily", "https://sub.example/daily");
  // Uses the plain save because it does not look for twins, while replace_subscription_list would
  // refuse to create this state.
  ASSERT_TRUE(save_subscription_sources(tmp.path(), list({first, twin})));
  // The pair counts two before and two after, so the number did not grow and the unrelated new
  // record is accepted.
  EXPECT_TRUE(replace_subscription_list(document, list({first, twin, record("e", "Work", "https://w.example")}), std::nullopt));
}

TEST_F(DocumentFixture, RemovingTheActiveSubscriptionLeavesNoneActive) {
  std::string a = record("a", "Daily", "https://sub.example/daily");
  std::string b = record("b", "Third", "https://sub.example/third");
  ASSERT_TRUE(replace_subscription_list(document, list({a, b}), std::nullopt));
  ASSERT_TRUE(choose_active_subscription(document, "b", std::nullopt));
  ASSERT_TRUE(replace_subscription_list(document, list({b}), std::nullopt));
  EXPECT_EQ(read()["active"], "b") << "removing another one keeps it";
  ASSERT_TRUE(replace_subscription_list(document, list({a}), std::nullopt));
  // A cleared id reads as an empty string, unlike the null of a store where none was ever chosen.
  EXPECT_EQ(read()["active"], "");
}

// A settings store a crash or a full disk cut short: the list is still
// the list, only which subscription is active is unknown.
TEST_F(DocumentFixture, ADamagedSettingsStoreLeavesTheListReadableAndSavable) {
  std::string a = record("a", "Daily", "https://sub.example/daily");
  std::string b = record("b", "Third", "https://sub.example/third");
  ASSERT_TRUE(replace_subscription_list(document, list({a, b}), std::nullopt));
  ASSERT_TRUE(choose_active_subscription(document, "b", std::nullopt));

  write_file(tmp / "velmora-settings.json", "{\"activeSubscr");
  // A second store is loaded from the cut file, since the fixture's own was loaded before the
  // damage. The revision counter is shared, so the numbering goes on.
  std::shared_ptr<SettingsStore> damaged = load_settings_store(tmp / "velmora-settings.json");
  SubscriptionsDocument after{tmp.path(), damaged.get(), &revisions};
  Result<Json> loaded = read_subscriptions_document(after);
  ASSERT_TRUE(loaded) << loaded.error().describe();
  EXPECT_EQ((*loaded)["data"], list({a, b}));
  EXPECT_EQ((*loaded)["active"], nullptr);
  // The settings failure is reported inside a successful answer, next to a null active id, so a
  // page can show the list and the problem together.
  EXPECT_EQ((*loaded)["activeError"], "native.settingsStoreInvalid");
  EXPECT_TRUE((*loaded)["storedAt"].is_number_integer());

  std::string c = record("c", "Work", "https://sub.example/work");
  // Saving on the revision just read must work although the active id cannot be checked against
  // the new list.
  ASSERT_TRUE(replace_subscription_list(after, list({a, b, c}), (*loaded)["revision"].get<std::uint64_t>()));
  EXPECT_EQ(*read_subscription_list(tmp / "subscriptions.json"), list({a, b, c}));
  EXPECT_EQ(read_file(tmp / "velmora-settings.json"), "{\"activeSubscr") << "the damaged store is left for its owner";
}

// No save replaces a list nobody could read, with a basis or without one.
TEST_F(DocumentFixture, AStoredListThatCannotBeReadIsNeverReplaced) {
  std::string a = record("a", "Daily", "https://sub.example/daily");
  ASSERT_TRUE(replace_subscription_list(document, list({a}), std::nullopt));
  std::vector<std::string> copies = names_in(tmp / "subscription-sources");
  // One sample each for a list cut short, valid JSON that is not an array, and text that is not
  // UTF-8.
  for (const std::string& damaged : {std::string("[{\"id\":\"a\",\"na"), std::string("{}"), std::string("[\"\xff\"]")}) {
    write_file(tmp / "subscriptions.json", damaged);
    // The first save made revision 1, so the second basis is the current one. Being up to date
    // must not help when the stored list cannot be read.
    for (std::optional<std::uint64_t> basis : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
      Result<std::uint64_t> saved = replace_subscription_list(document, list({record("n", "New", "https://n.example")}),
                                                              basis, {Json("x")});
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().key, "native.subscriptionListInvalid");
      EXPECT_EQ(read_file(tmp / "subscriptions.json"), damaged);
    }
    EXPECT_FALSE(read_subscriptions_document(document));
  }
  // Six refused saves have run by now, and none may have pruned the texts, which a repaired list
  // would still need.
  EXPECT_EQ(names_in(tmp / "subscription-sources"), copies);
  // Each of those saves also brought a record to set aside. No file for it means the stored list
  // is checked before anything is written.
  EXPECT_FALSE(fs::exists(tmp / "subscriptions.dropped.json"));
}

TEST_F(DocumentFixture, RecordsSetAsideAreKeptBeforeTheListIsWritten) {
  std::string a = record("a", "Daily", "https://sub.example/daily");
  Json cut = Json{{"id", "z"}, {"name", "Cut"}};
  SetAside kept;
  ASSERT_TRUE(replace_subscription_list(document, list({a}), std::nullopt, {cut}, &kept));
  EXPECT_EQ(kept.count, 1u);
  EXPECT_EQ(kept.path, tmp / "subscriptions.dropped.json");
  Result<std::vector<Json>> entries = read_set_aside(tmp / "subscriptions.json");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  // The entry wraps the record in a member of its own instead of storing it bare.
  EXPECT_EQ((*entries)[0]["record"], cut);
  EXPECT_EQ(*read_subscription_list(tmp / "subscriptions.json"), list({a}));

  // Where the records cannot be kept, the list stays as it was.
  for (std::size_t n = 1; n <= kKeptNames; ++n) {
    // Blocks all the names a damaged copy could be moved to; the inner folder keeps each of them
    // from being replaced by a rename.
    fs::create_directories(damaged_copy_path(tmp / "subscriptions.dropped.json", n) / "full");
  }
  // The earlier save left a regular file here, which has to go before a folder can take its name.
  fs::remove(tmp / "subscriptions.dropped.json");
  fs::create_directories(tmp / "subscriptions.dropped.json" / "in-the-way");
  // Without the failure this save would empty the list, so finding "a" afterwards proves that the
  // list was not written.
  Result<std::uint64_t> saved = replace_subscription_list(document, list({}), std::nullopt, {Json("y")});
  EXPECT_FALSE(saved);
  EXPECT_EQ(*read_subscription_list(tmp / "subscriptions.json"), list({a}));
}

// A disk that fills up between the kept copy and the list: the save is
// refused and the list stays as it was. The page retries with the same
// records to keep: the copy holds each once, and the older, different
// entries stay beside them.
TEST(SubscriptionsOnAFullDisk, ARefusedSaveRetriedKeepsItsRecordsOnce) {
  QM_IN_PRIVATE_TMPFS("1m", dir);
  std::shared_ptr<SettingsStore> settings = load_settings_store(dir / "velmora-settings.json");
  host::StateRevisions revisions;
  SubscriptionsDocument document{dir, settings.get(), &revisions};
  std::string a = DocumentFixture::record("a", "Daily", "https://sub.example/daily");
  // Leaves an older entry in the kept copy, so the retries below have something they must neither
  // drop nor repeat.
  ASSERT_TRUE(replace_subscription_list(document, DocumentFixture::list({a}), std::nullopt, {Json("older")}));

  Json large = Json::parse(DocumentFixture::record("b", "Large", "https://sub.example/large"));
  large["raw"] = std::string(96 * 1024, 'r');
  std::string next = DocumentFixture::list({a, large.dump()});
  Json cut = Json{{"id", "z"}, {"name", "Cut"}};
  // 16 KiB leaves room for the small kept copy but not for the 96 KiB text, so the save fails
  // after the record has been set aside.
  test::fill_leaving(dir, 16 * 1024);
  // Each refusal says why and where the dropped record is kept, by the
  // copy's name alone.
  const std::string refused =
      Error(std::string(keys::kSaveRefusedAfterSetAside), {},
            {{"reason", keys::kDiskFull}, {"count", 1}, {"file", Json{{"literal", "subscriptions.dropped.json"}}}})
          .text();
  for (int retry = 0; retry < 5; ++retry) {
    Result<std::uint64_t> saved = replace_subscription_list(document, next, std::nullopt, {cut});
    ASSERT_FALSE(saved) << "the list does not fit";
    // The count stays 1 on each retry although the kept copy holds two entries: it speaks of this
    // save's records, not of the whole file.
    EXPECT_EQ(saved.error().text(), refused) << "retry " << retry;
  }
  EXPECT_EQ(*read_subscription_list(dir / "subscriptions.json"), DocumentFixture::list({a}));
  Result<std::vector<Json>> entries = read_set_aside(dir / "subscriptions.json");
  ASSERT_TRUE(entries) << entries.error().describe();
  // Five retries that each appended would leave six entries. Two means an equal record is
  // recognised and not added again.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0]["record"], Json("older"));
  EXPECT_EQ((*entries)[1]["record"], cut);

  std::filesystem::remove(dir / "filler");
  SetAside kept;
  ASSERT_TRUE(replace_subscription_list(document, next, std::nullopt, {cut}, &kept));
  // The record was already there from the refused tries, so nothing is added now, but it still
  // counts as kept for this save.
  EXPECT_EQ(kept.count, 1u) << "the page is told the record is kept";
  EXPECT_EQ(read_set_aside(dir / "subscriptions.json")->size(), 2u);
}

TEST_F(DocumentFixture, TheDocumentDatesTheListByItsFile) {
  EXPECT_EQ((*read_subscriptions_document(document))["storedAt"], nullptr);
  ASSERT_TRUE(replace_subscription_list(document, "[]", std::nullopt));
  struct stat info{};
  ASSERT_EQ(::stat((tmp / "subscriptions.json").c_str(), &info), 0);
  // Whole milliseconds, with the rest cut off: 5 s and 250900000 ns give 5250. The expected value
  // comes from the file itself, so the test does not depend on the clock.
  EXPECT_EQ((*read_subscriptions_document(document))["storedAt"],
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000);
}

}  // namespace
}  // namespace qm
