/*
 * Checks the settings store against real files, with a new temporary directory for each test that
 * loads one. The tests prepare a path, load a store from it, go through settings_store_get and
 * settings_store_set, and then compare the answers with the bytes or mode on disk, so that memory
 * and file are held to the same state. Files that must not load run through one parameterised
 * test, while the limits for size and depth are tried on both sides of their edge. The error_of
 * helpers turn results into error keys, so a failed comparison prints the key that came instead.
 */
#include "settings/settings_store.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using test::mode_of;
using test::read_file;
using test::write_file;

constexpr const char* kInvalid = "native.settingsStoreInvalid";
constexpr const char* kTooLarge = "native.settingsStoreTooLarge";

// A settings file of exactly `size` bytes: {"session":"aaa…"}.
std::string settings_of_size(std::size_t size) {
  // The frame takes 12 bytes in front and 2 behind, so the value gets size - 14 letters. A size
  // below 14 would wrap round, as the subtraction is unsigned.
  const std::string head = "{\"session\":\"";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// Success gives a text that matches no error key, so error() is never asked of a result that holds
// a value.
std::string error_of(const Result<std::optional<Json>>& r) { return r ? "(no error)" : r.error().key; }
std::string error_of(const Status& r) { return r ? "(no error)" : r.error().key; }

TEST(SettingsStore, MissingFileStartsEmptyAndTheFirstSetCreatesIt) {
  TempDir tmp;
  std::filesystem::path path = tmp / "config/velmora-settings.json";
  auto store = load_settings_store(path);
  EXPECT_FALSE(std::filesystem::exists(path));

  Result<std::optional<Json>> got = settings_store_get(*store, "preferences");
  ASSERT_TRUE(got.has_value());
  // Two layers: the Result says the store works, the empty optional inside says the key is absent.
  EXPECT_FALSE(got->has_value());

  ASSERT_TRUE(settings_store_set(*store, "ipVisible", Json(true)).has_value());
  EXPECT_EQ(read_file(path), R"({"ipVisible":true})");
  EXPECT_EQ(mode_of(path), 0600u);
  // The config folder did not exist before the set, so the write made it, open to its owner only.
  EXPECT_EQ(mode_of(tmp / "config"), 0700u);
}

TEST(SettingsStore, NullIsStoredNotRemoved) {
  TempDir tmp;
  auto store = load_settings_store(tmp / "s.json");
  ASSERT_TRUE(settings_store_set(*store, "ipVisible", Json(true)).has_value());
  ASSERT_TRUE(settings_store_set(*store, "ipVisible", Json(nullptr)).has_value());
  EXPECT_EQ(read_file(tmp / "s.json"), R"({"ipVisible":null})");
  Result<std::optional<Json>> got = settings_store_get(*store, "ipVisible");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // A stored null comes back as a filled optional holding null, which a caller can tell from an
  // absent key.
  EXPECT_TRUE((*got)->is_null());
}

TEST(SettingsStore, KeysAreWrittenInByteOrder) {
  TempDir tmp;
  auto store = load_settings_store(tmp / "s.json");
  // Set out of order on purpose: "ac" sorts before "ap", so activeSubscriptionId must come first
  // in the file although it was set second.
  ASSERT_TRUE(settings_store_set(*store, "appPolicies", Json::object()).has_value());
  ASSERT_TRUE(settings_store_set(*store, "activeSubscriptionId", Json("s1")).has_value());
  ASSERT_TRUE(settings_store_set(*store, "velmora.prefs.migrated", Json(true)).has_value());
  EXPECT_EQ(read_file(tmp / "s.json"), R"({"activeSubscriptionId":"s1","appPolicies":{},"velmora.prefs.migrated":true})");
}

TEST(SettingsStore, OnlyTheListedKeysAreAccepted) {
  TempDir tmp;
  // An array is valid JSON but no settings object, so this store is a failed one. It must still
  // answer the key error, which shows that the key is checked before the load error.
  write_file(tmp / "broken.json", "[]");
  auto loaded = load_settings_store(tmp / "ok.json");
  auto failed = load_settings_store(tmp / "broken.json");
  // Near misses of listed keys: other case, a trailing space, and "velmora.prefs", which is only
  // the beginning of a listed key.
  for (const char* key : {"Session", "", "session ", "unknown", "velmora.prefs", "SESSION"}) {
    for (SettingsStore* store : {loaded.get(), failed.get()}) {
      EXPECT_EQ(error_of(settings_store_get(*store, key)), "native.settingsKeyInvalid") << key;
      EXPECT_EQ(error_of(settings_store_set(*store, key, Json(1))), "native.settingsKeyInvalid") << key;
    }
  }
  for (const char* key : {"session", "ipVisible", "mainWindow", "preferences", "appPolicies", "subscriptions",
                          "notifications", "ipAutoRefresh", "customRuleSets", "appUpdateResume", "networkSettings",
                          "networkSecurity", "appUpdateSettings", "activeSubscriptionId", "velmora.prefs.migrated", "locale",
                          "connectionChoices", "connectionMode", "theme", "traySpeed", "nodeSort", "probeConcurrency",
                          "account"}) {
    EXPECT_TRUE(validate_settings_key(key).has_value()) << key;
  }
}

// `content` is made in the test itself: a 32 MiB text held in the table
// would be built and copied again by every process of the test binary.
struct BadFileCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::function<std::string()> content;
  const char* error;
};

// Wraps a short text as a content maker; each call returns a fresh copy.
std::function<std::string()> text(std::string s) {
  return [s = std::move(s)] { return s; };
}

class SettingsLoadFailureTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(SettingsLoadFailureTest, FailedStoreRefusesEverythingAndLeavesTheFile) {
  const BadFileCase& c = GetParam();
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  const std::string content = c.content();
  write_file(path, content);
  auto store = load_settings_store(path);
  // The get is repeated after the set to show that a refused set does not turn a failed store into
  // a working one.
  EXPECT_EQ(error_of(settings_store_get(*store, "session")), c.error);
  EXPECT_EQ(error_of(settings_store_set(*store, "session", Json("x"))), c.error);
  EXPECT_EQ(error_of(settings_store_get(*store, "session")), c.error);
  EXPECT_EQ(read_file(path), content);
}

// Each case breaks one rule. In nested_129_deep, 128 arrays inside the top-level object make 129
// containers, one more than kSettingsMaxDepth. The oversize case is well-formed JSON, so its size
// alone must refuse it, with the other key.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLoadFailureTest,
    testing::Values(BadFileCase{"array", text("[]"), kInvalid}, BadFileCase{"number", text("42"), kInvalid},
                    BadFileCase{"string", text("\"x\""), kInvalid},
                    BadFileCase{"not_json", text("{session:1}"), kInvalid},
                    BadFileCase{"trailing_text", text("{} {}"), kInvalid},
                    BadFileCase{"empty_file", text(""), kInvalid},
                    BadFileCase{"byte_order_mark", text("\xEF\xBB\xBF{}"), kInvalid},
                    BadFileCase{"duplicate_member", text(R"({"session":1,"session":2})"), kInvalid},
                    BadFileCase{"nested_129_deep",
                                text("{\"session\":" + std::string(128, '[') + std::string(128, ']') + "}"), kInvalid},
                    BadFileCase{"one_byte_over_32_MiB", [] { return settings_of_size(kSettingsMaxBytes + 1); },
                                kTooLarge}),
    [](const ::testing::TestParamInfo<BadFileCase>& p) { return std::string(p.param.name); });

TEST(SettingsStore, ExactlyThirtyTwoMebibytesLoads) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  write_file(path, settings_of_size(kSettingsMaxBytes));
  auto store = load_settings_store(path);
  Result<std::optional<Json>> got = settings_store_get(*store, "session");
  ASSERT_TRUE(got.has_value()) << got.error().key;
  // The limit is inclusive and counts the whole file: 33,554,432 bytes less the 14 of the frame
  // leave 33,554,418 letters.
  EXPECT_EQ((*got)->get_ref<const std::string&>().size(), kSettingsMaxBytes - 14);
}

TEST(SettingsStore, DeepestLoadableNestingLoads) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  // 127 arrays and the top-level object make exactly 128 containers, the deepest a load takes.
  write_file(path, "{\"session\":" + std::string(127, '[') + std::string(127, ']') + "}");
  auto store = load_settings_store(path);
  EXPECT_TRUE(settings_store_get(*store, "session").has_value());
}

TEST(SettingsStore, SymlinkedFileIsRefusedAndItsTargetUntouched) {
  TempDir tmp;
  // The target is a valid settings file, so only the link itself can be the reason for the
  // refusal.
  write_file(tmp / "elsewhere.json", R"({"session":"theirs"})");
  std::filesystem::create_symlink(tmp / "elsewhere.json", tmp / "s.json");
  auto store = load_settings_store(tmp / "s.json");
  EXPECT_EQ(error_of(settings_store_get(*store, "session")), kInvalid);
  EXPECT_EQ(error_of(settings_store_set(*store, "session", Json("mine"))), kInvalid);
  EXPECT_EQ(read_file(tmp / "elsewhere.json"), R"({"session":"theirs"})");
  // A write that renames a new file into place would have replaced the link and left the target
  // alone, so the link is checked as well.
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "s.json"));
}

TEST(SettingsStore, DirectoryInPlaceOfTheFileIsRefused) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "s.json");
  auto store = load_settings_store(tmp / "s.json");
  EXPECT_EQ(error_of(settings_store_get(*store, "session")), kInvalid);
}

// The system's words for a file it cannot read stay in the detail; the
// page is told that a file could not be read.
TEST(SettingsStore, AFileTheSystemCannotReadIsToldByItsKey) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  // A path below a plain file fails with "not a directory". This must not pass for a missing file,
  // which would give an empty, working store.
  auto store = load_settings_store(tmp / "plain/s.json");
  Result<std::optional<Json>> got = settings_store_get(*store, "session");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().key, "native.fileReadFailed");
  EXPECT_NE(got.error().detail.find("Not a directory (os error 20)"), std::string::npos) << got.error().detail;
}

TEST(SettingsStore, LoadRewritesTheFileWithPrivateMode) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  // The odd spacing and final newline would be lost if the object were serialised again, so
  // equality below shows that the load writes back the bytes it read.
  const std::string text = "{ \"session\" : 1 }\n";
  write_file(path, text);
  // Widened first, so that the 0600 found below can only come from the rewrite during the load.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  auto store = load_settings_store(path);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SettingsStore, UnknownKeysInTheFileSurviveSetsButCannotBeRead) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  write_file(path, R"({"legacyThing":[1,2],"session":"a"})");
  auto store = load_settings_store(path);
  ASSERT_TRUE(settings_store_set(*store, "session", Json("b")).has_value());
  // A set writes the whole loaded object, so members under unlisted keys are carried along.
  EXPECT_EQ(read_file(path), R"({"legacyThing":[1,2],"session":"b"})");
  EXPECT_EQ(error_of(settings_store_get(*store, "legacyThing")), "native.settingsKeyInvalid");
}

TEST(SettingsStore, OversizeSetKeepsTheOldValue) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  auto store = load_settings_store(path);
  ASSERT_TRUE(settings_store_set(*store, "session", Json("old")).has_value());
  // The text alone fills the limit, so its quotes and key push the object over it. This set adds a
  // key and the next replaces one: a refusal has to leave the first absent and the second at its
  // old value.
  EXPECT_EQ(error_of(settings_store_set(*store, "preferences", Json(std::string(kSettingsMaxBytes, 'x')))), kTooLarge);
  EXPECT_EQ(error_of(settings_store_set(*store, "session", Json(std::string(kSettingsMaxBytes, 'x')))), kTooLarge);
  EXPECT_EQ(read_file(path), R"({"session":"old"})");
  EXPECT_EQ(*settings_store_get(*store, "session").value(), Json("old"));
  EXPECT_FALSE(settings_store_get(*store, "preferences").value().has_value());
}

TEST(SettingsStore, FailedWriteKeepsTheOldValueInMemory) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  auto store = load_settings_store(path);
  ASSERT_TRUE(settings_store_set(*store, "session", Json("old")).has_value());
  // The file's place is taken by a non-empty directory: the rename fails.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  write_file(path / "inside", "x");

  Status set = settings_store_set(*store, "session", Json("new"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().key, "native.fileWriteFailed");
  EXPECT_EQ(*settings_store_get(*store, "session").value(), Json("old"));
  // The same failure with a key that was not there before: it must be absent afterwards, not left
  // as null or as the value that never reached the disk.
  Status added = settings_store_set(*store, "preferences", Json(1));
  EXPECT_FALSE(added.has_value());
  EXPECT_FALSE(settings_store_get(*store, "preferences").value().has_value());
}

TEST(SettingsStore, TooDeepValueIsRefusedSoTheFileStaysLoadable) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  auto store = load_settings_store(path);
  Json deepest = Json::array();
  // Starts at one array and wraps it 126 times, for depths 1 to 126, giving 127 arrays. With the
  // store's own object around them that is 128, the limit; too_deep adds one more and reaches 129.
  for (std::size_t depth = 1; depth < kSettingsMaxDepth - 1; ++depth) deepest = Json::array({deepest});
  Json too_deep = Json::array({deepest});

  EXPECT_EQ(error_of(settings_store_set(*store, "preferences", too_deep)), kInvalid);
  ASSERT_TRUE(settings_store_set(*store, "preferences", deepest).has_value());

  // A second store reads the file from disk, which proves that what a set accepts at the limit a
  // later load accepts too.
  auto reloaded = load_settings_store(path);
  Result<std::optional<Json>> got = settings_store_get(*reloaded, "preferences");
  ASSERT_TRUE(got.has_value()) << got.error().key << " " << got.error().detail;
  EXPECT_EQ(**got, deepest);
}

TEST(SettingsStore, ConcurrentSetsAllReachTheFile) {
  TempDir tmp;
  std::filesystem::path path = tmp / "s.json";
  auto store = load_settings_store(path);
  const std::vector<std::string> keys = {"session", "ipVisible", "mainWindow", "preferences"};
  std::vector<std::thread> writers;
  for (const std::string& key : keys) {
    // Each thread writes its own key, taken by copy, while all share one store. If a set did not
    // hold the lock from the change to the end of the write, an older object could land last and
    // drop another thread's value.
    writers.emplace_back([&store, key] {
      for (int i = 0; i < 20; ++i) (void)settings_store_set(*store, key, Json(i));
    });
  }
  // All writers must be done before the file is read and before the store they refer to goes away.
  for (std::thread& t : writers) t.join();
  Json on_disk = Json::parse(read_file(path));
  // Each loop ends with 19, so any other number, or a missing key, means a lost write.
  for (const std::string& key : keys) EXPECT_EQ(on_disk[key], 19) << key;
}

}  // namespace
}  // namespace qm
