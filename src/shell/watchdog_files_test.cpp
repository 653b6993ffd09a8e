/*
 * Exercises the marker directory and crash log functions against real temporary directories, with
 * no second process involved. A table feeds path layouts to the validator and checks that
 * MarkerDir::open agrees with it. The marker tests then go through creation, opening, clearing and
 * the sweep, including a directory replaced by a link while it is held. The last tests read the
 * crash log back from disk to check its name, line format and permissions.
 */
#include "shell/watchdog_files.h"
#include "testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace qm::watchdog {
namespace {

namespace fs = std::filesystem;

using ::qm::test::TempDir;

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the next check looks at it.
void touch(const fs::path& p, const std::string& text = "true") { std::ofstream(p) << text; }

using ::qm::test::read_file;

// One row of the table. `build` receives the data path by reference as well, so a row can point
// the check at another data directory.
struct ValidateCase {
  const char* name;
  // Builds the situation in `data` and returns the marker path to check;
  // the data path given is `data` unless the case changes it.
  std::function<fs::path(const fs::path& data, fs::path& data_arg)> build;
  bool valid;
};

TEST(ValidateWatchdogArgsTest, Table) {
  const ValidateCase cases[] = {
      {"a marker directory in the data directory",
       [](const fs::path& d, fs::path&) { fs::create_directory(d / "watchdog-Ab3xYz"); return d / "watchdog-Ab3xYz"; },
       true},
      {"the bare prefix is 9 bytes and enough",
       [](const fs::path& d, fs::path&) { fs::create_directory(d / "watchdog-"); return d / "watchdog-"; }, true},
      {"given through a relative step that resolves into the data directory",
       [](const fs::path& d, fs::path&) {
         fs::create_directories(d / "watchdog-abc" / "x");
         // The last component as given is "..", so the row passes only if the name is taken from
         // the canonical path, which ends in "watchdog-abc".
         return d / "watchdog-abc" / "x" / "..";
       },
       true},
      {"a symbolic link to a real marker directory",
       [](const fs::path& d, fs::path&) {
         fs::create_directory(d / "watchdog-real");
         // The link resolves to "watchdog-real", which has a good name and the right parent, so
         // the row depends on the check of the unresolved path.
         fs::create_directory_symlink(d / "watchdog-real", d / "watchdog-link");
         return d / "watchdog-link";
       },
       false},
      {"name without the dash",
       [](const fs::path& d, fs::path&) { fs::create_directory(d / "watchdog"); return d / "watchdog"; }, false},
      {"prefix not at the start",
       [](const fs::path& d, fs::path&) { fs::create_directory(d / "xwatchdog-1"); return d / "xwatchdog-1"; },
       false},
      {"one level too deep",
       [](const fs::path& d, fs::path&) {
         // The name is fine, but the parent is "sub" and not the data directory itself; being
         // somewhere below it is not enough.
         fs::create_directories(d / "sub" / "watchdog-abc");
         return d / "sub" / "watchdog-abc";
       },
       false},
      {"the data directory is another one",
       [](const fs::path& d, fs::path& data_arg) {
         fs::create_directories(d / "other");
         fs::create_directory(d / "watchdog-abc");
         // "other" exists, so resolving it succeeds and the row fails on the comparison of
         // parents, unlike the missing data directory further down.
         data_arg = d / "other";
         return d / "watchdog-abc";
       },
       false},
      {"missing marker directory", [](const fs::path& d, fs::path&) { return d / "watchdog-gone"; }, false},
      {"missing data directory",
       [](const fs::path& d, fs::path& data_arg) {
         fs::create_directory(d / "watchdog-abc");
         data_arg = d / "nowhere";
         return d / "watchdog-abc";
       },
       false},
      {"a regular file named like a marker",
       [](const fs::path& d, fs::path&) { touch(d / "watchdog-file"); return d / "watchdog-file"; }, false},
      {"a name that is not UTF-8",
       [](const fs::path& d, fs::path&) {
         // The bytes 0xFF and 0xFE never occur in UTF-8. The prefix is right and the name is 11
         // bytes long, so only the encoding check can refuse it.
         fs::path p = d / std::string("watchdog-\xff\xfe");
         fs::create_directory(p);
         return p;
       },
       false},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh directory, so names such as "watchdog-abc" can be used again without
    // meeting leftovers.
    TempDir data;
    fs::path data_arg = data.path();
    fs::path marker = c.build(data.path(), data_arg);
    EXPECT_EQ(validate_watchdog_args(marker, data_arg), c.valid);
    // open() must accept exactly what the validator accepts here; for the valid rows this also
    // covers the descriptor, inode and lock steps.
    EXPECT_EQ(MarkerDir::open(marker, data_arg).has_value(), c.valid);
  }
}

TEST(MarkerDirTest, ClearRemovesTheMarkerAndTheEmptyDirectory) {
  TempDir data;
  Result<fs::path> created = create_marker_dir(data.path());
  ASSERT_TRUE(created) << created.error().describe();
  Result<MarkerDir> marker = MarkerDir::open(*created, data.path());
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->has_normal_exit());
  touch(*created / kNormalExitFile);
  EXPECT_TRUE(marker->has_normal_exit());
  marker->clear();
  EXPECT_FALSE(fs::exists(*created));
  marker->clear();  // nothing left: still quiet
}

// Both processes killed: nobody cleared their markers. The next start
// removes those no watchdog holds, and only those.
TEST(MarkerDirTest, AbandonedMarkersGoAndAHeldOneStays) {
  TempDir data;
  Result<fs::path> held = create_marker_dir(data.path());
  Result<fs::path> abandoned = create_marker_dir(data.path());
  Result<fs::path> exited = create_marker_dir(data.path());
  ASSERT_TRUE(held && abandoned && exited);
  touch(*exited / kNormalExitFile);
  // The shared lock taken here is all that sets `held` apart from the other two, so `watching`
  // must outlive the sweep. flock locks belong to the open file description, so the sweep's own
  // descriptor conflicts with this one even within one process.
  Result<MarkerDir> watching = MarkerDir::open(*held, data.path());
  ASSERT_TRUE(watching);
  fs::create_directories(data / "elsewhere");
  // This link and the file below carry the prefix and are long enough, so they pass the sweep's
  // name filter and are turned away when it tries to open them as directories.
  fs::create_directory_symlink(data / "elsewhere", data / "watchdog-LiNk00");
  touch(data / "watchdog-FiLe00");
  // The two are `abandoned`, which is empty, and `exited`, whose exit file has to be deleted
  // before the directory can go.
  EXPECT_EQ(remove_abandoned_marker_dirs(data.path()), 2u);
  EXPECT_TRUE(fs::exists(*held));
  EXPECT_FALSE(fs::exists(*abandoned));
  EXPECT_FALSE(fs::exists(*exited));
  EXPECT_TRUE(fs::is_symlink(data / "watchdog-LiNk00"));
  EXPECT_TRUE(fs::exists(data / "watchdog-FiLe00"));
  EXPECT_TRUE(fs::exists(data / "elsewhere"));
}

TEST(MarkerDirTest, ClearLeavesADirectoryWithOtherEntries) {
  TempDir data;
  Result<fs::path> created = create_marker_dir(data.path());
  ASSERT_TRUE(created);
  Result<MarkerDir> marker = MarkerDir::open(*created, data.path());
  ASSERT_TRUE(marker);
  touch(*created / kNormalExitFile);
  // A leftover entry makes the directory removal fail, while the exit file, deleted first, is gone
  // all the same.
  touch(*created / ".tmpAbCdEf", "half");
  marker->clear();
  EXPECT_FALSE(fs::exists(*created / kNormalExitFile));
  EXPECT_TRUE(fs::exists(*created / ".tmpAbCdEf"));
}

TEST(MarkerDirTest, ADirectorySwappedForALinkAfterOpeningIsNeverFollowed) {
  TempDir data;
  Result<fs::path> created = create_marker_dir(data.path());
  ASSERT_TRUE(created);
  Result<MarkerDir> marker = MarkerDir::open(*created, data.path());
  ASSERT_TRUE(marker);

  // Someone moves the real directory away and puts a link to a victim
  // directory, which holds a file of the marker's name, in its place.
  fs::path victim = data.path() / "victim";
  fs::create_directory(victim);
  touch(victim / kNormalExitFile, "precious");
  // The open descriptor follows the directory to its new name, so later look-ups land in
  // "moved-away", which holds no exit file.
  fs::rename(*created, data.path() / "moved-away");
  fs::create_directory_symlink(victim, *created);

  EXPECT_FALSE(marker->has_normal_exit()) << "looked through the link";
  // The name now leads to the link's own inode, which differs from that of the opened directory,
  // so clear() returns before removing anything by name.
  marker->clear();
  EXPECT_EQ(read_file(victim / kNormalExitFile), "precious");
  EXPECT_TRUE(fs::is_symlink(*created));
}

TEST(MarkerDirTest, CreatedNamesArePrivateAndDistinct) {
  TempDir data;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    Result<fs::path> created = create_marker_dir(data.path());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->parent_path(), data.path());
    std::string name = created->filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("watchdog-[A-Za-z0-9]{6}"))) << name;
    struct stat st {};
    ASSERT_EQ(::stat(created->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    names.insert(name);
  }
  // This does not rest on luck: the earlier directories are still there, so mkdir refuses a
  // repeated name and another is drawn.
  EXPECT_EQ(names.size(), 20u);
}

TEST(MarkerDirTest, CreationFailsWithTheSystemText) {
  TempDir data;
  touch(data.path() / "file");
  Result<fs::path> created = create_marker_dir(data.path() / "file");
  ASSERT_FALSE(created);
  // A path below a regular file gives ENOTDIR, which is 20 on Linux. It is not EEXIST, so the
  // first attempt already reports it.
  EXPECT_EQ(created.error().key, "Not a directory (os error 20)");
}

TEST(CrashLogTest, LinesAreAppendedToADailyPrivateFile) {
  TempDir data;
  write_crash_log(data.path(), "first");
  write_crash_log(data.path(), "second");
  fs::path dir = data.path() / kCrashLogDir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(runtime-\d{4}-\d{2}-\d{2}\.log)")));
  // regex_match has to cover the whole text, so this also proves the order of the two lines and
  // that nothing else was written.
  EXPECT_TRUE(std::regex_match(
      read_file(files[0]),
      std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  first\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  second\n)")));
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CrashLogTest, AnUnwritablePlaceIsIgnored) {
  TempDir data;
  touch(data.path() / "not-a-dir");
  // The data path is a regular file, so no log directory can be made inside it and the text is
  // dropped.
  write_crash_log(data.path() / "not-a-dir", "lost");  // must neither throw nor crash
  EXPECT_TRUE(fs::is_regular_file(data.path() / "not-a-dir"));
}

}  // namespace
}  // namespace qm::watchdog
