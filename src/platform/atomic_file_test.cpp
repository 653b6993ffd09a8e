/*
 * Exercises the replace-by-rename writer on real files in temporary directories and judges it by
 * what is left on disk: the target's content and mode, and whether temporary files remain beside
 * it. Cases that need a name collision feed the writer their own name source through
 * atomic_write_file_with_names, while disk errors are provoked on a small tmpfs mounted in a
 * forked child, which reports back through a pipe. Failure cases check the error and that what
 * stood there before is still intact. One case runs two writers against a reader to look for mixed
 * content.
 */
#include "platform/atomic_file.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/messages.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using test::mode_of;
using test::read_file;
using test::write_file;

// Looks in `dir` only, not below it, so a caller must pass the target's own parent, where the
// writer puts its temporary file. The prefix alone decides, so files a test plants as ".tmpTAKEN"
// would be counted too.
std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".tmp")) found.push_back(name);
  }
  return found;
}

TEST(AtomicWriteFile, CreatesMissingDirectoriesPrivately) {
  TempDir tmp;
  std::filesystem::path target = tmp / "a/b/state.json";
  ASSERT_TRUE(atomic_write_file(target, "{\"x\":1}").has_value());
  EXPECT_EQ(read_file(target), "{\"x\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b"), 0700u);
  EXPECT_TRUE(temporary_files(tmp / "a/b").empty());
}

TEST(AtomicWriteFile, ReplacesTheOldContentWhole) {
  TempDir tmp;
  std::filesystem::path target = tmp / "state.json";
  // The old content is far longer than the new, so a writer that overwrote in place without
  // truncating would leave a tail of 'o' behind "new".
  write_file(target, std::string(100000, 'o'));
  ASSERT_TRUE(atomic_write_file(target, "new").has_value());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  // Empty bytes are valid content: the target becomes an empty file and is not removed or refused.
  ASSERT_TRUE(atomic_write_file(target, "").has_value());
  EXPECT_EQ(read_file(target), "");
  EXPECT_TRUE(temporary_files(tmp.path()).empty());
}

// Leaving the flushes out changes what survives a power loss only: readers
// still see one whole file, private, with no temporary file left.
TEST(AtomicWriteFile, EitherFlushReplacesWholeAndPrivately) {
  TempDir tmp;
  std::filesystem::path target = tmp / "state.json";
  for (WriteFlush flush : {WriteFlush::kDurable, WriteFlush::kReplaceOnly}) {
    // Each round starts again from old content and a wider mode. With 0644 on the old file, the
    // 0600 expected below can only come from the new file, not from permissions carried over.
    write_file(target, std::string(100000, 'o'));
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(atomic_write_file_flushed(target, "new", flush).has_value());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temporary_files(tmp.path()).empty());
  }
  // The loop's last round was kReplaceOnly, so this makes up the flushes that very replacement
  // skipped.
  EXPECT_TRUE(flush_replaced_file(target).has_value());
  Status missing = flush_replaced_file(tmp / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().describe().find("missing.json"), std::string::npos) << missing.error().describe();
}

// A replacement without a flush may come back old after a power loss, but
// must never come back empty: only where the file system writes the data out
// before it commits a rename over an existing file may the data's flush go.
TEST(AtomicWriteFile, OnlyFileSystemsThatOrderARenameAfterItsDataSkipTheDataFlush) {
  struct Case {
    const char* name;
    std::uint64_t magic;
    bool skips;
  };
  for (const Case& c : {Case{"ext4", 0xEF53, true}, Case{"btrfs", 0x9123683E, true}, Case{"tmpfs", 0x01021994, true},
                        Case{"xfs", 0x58465342, false}, Case{"f2fs", 0xF2F52010, false}, Case{"nfs", 0x6969, false},
                        Case{"overlay", 0x794C7630, false}, Case{"fuse", 0x65735546, false}}) {
    EXPECT_EQ(rename_follows_its_data(c.magic), c.skips) << c.name;
  }
}

TEST(AtomicWriteFile, FailedReplaceKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file, whoever runs the test.
  std::filesystem::path target = tmp / "busy";
  // The target being a directory lets the temporary file be created and written beside it, and
  // only the rename fails. That reaches the cleanup after a late failure, which an early error
  // would not.
  std::filesystem::create_directory(target);
  write_file(target / "inside", "kept");

  Status written = atomic_write_file(target, "replacement");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().key, "native.fileWriteFailed");
  EXPECT_TRUE(written.error().detail.starts_with("failed to persist temporary file at path ")) << written.error().detail;
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "kept");
  EXPECT_TRUE(temporary_files(tmp.path()).empty());
}

TEST(AtomicWriteFile, ParentThatIsAFileFailsWithoutTouchingIt) {
  TempDir tmp;
  write_file(tmp / "plain", "data");
  Status written = atomic_write_file(tmp / "plain/child.json", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().key, "native.fileWriteFailed");
  // 20 is ENOTDIR on Linux: "plain" stands where a directory is needed, so the failure comes
  // before any temporary file can exist.
  EXPECT_NE(written.error().detail.find("Not a directory (os error 20)"), std::string::npos) << written.error().detail;
  EXPECT_EQ(read_file(tmp / "plain"), "data");
}

TEST(AtomicWriteFile, PathsWithoutAFileNameAreInvalid) {
  TempDir tmp;
  for (std::filesystem::path path : {std::filesystem::path(), std::filesystem::path("/"), tmp / "dir/",
                                     tmp / ".", tmp / ".."}) {
    Status written = atomic_write_file(path, "x");
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_EQ(written.error().key, "native.cachePathInvalid") << path;
  }
  // "dir/" has a parent part that could be created, so its absence shows the path is rejected
  // before missing directories are made.
  EXPECT_FALSE(std::filesystem::exists(tmp / "dir"));
}

TEST(AtomicWriteFile, GivesUpWhenEveryTemporaryNameIsTaken) {
  TempDir tmp;
  write_file(tmp / ".tmpTAKEN", "someone else's");
  std::size_t draws = 0;
  Status written = atomic_write_file_with_names(tmp / "target", "x", [&] {
    ++draws;
    return std::string(".tmpTAKEN");
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().key, "native.fileWriteFailed");
  EXPECT_TRUE(written.error().detail.starts_with("too many temporary files exist")) << written.error().detail;
  // One draw per attempt, and the count is exact: a change to the writer's limit must change this
  // number as well.
  EXPECT_EQ(draws, 65536u);
  EXPECT_EQ(read_file(tmp / ".tmpTAKEN"), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(tmp / "target"));
}

// What a write on a full or read-only disk answers, seen in a mount
// namespace of a child of its own: a small tmpfs there fills up and is
// remounted read-only without the rest of the machine seeing either.
// Answers "key|what the target holds|temporary files left", or "skip: why"
// where no such namespace can be made.
std::string write_on_private_disk(const std::filesystem::path& dir, bool read_only) {
  int report[2];
  if (::pipe(report) != 0) return "skip: no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string answer;
    // The new namespace starts with copies of the parent's mounts, which may still propagate.
    // Making them private, recursively from "/", has to come before the tmpfs mount, or that mount
    // could show up outside the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      answer = "skip: no private mount namespace (" + io_error_text(errno) + ")";
    } else {
      std::filesystem::path target = dir / "state.json";
      Status old = atomic_write_file(target, "old");
      if (read_only && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        answer = "skip: no read-only remount";
      } else {
        // 256 KiB cannot fit in the 64 KiB tmpfs, so the write runs out of space partway. On the
        // read-only mount the size is irrelevant, and 10 bytes do.
        Status written = atomic_write_file(target, std::string(read_only ? 10 : 256 * 1024, 'n'));
        answer = (old ? "" : "old write failed ") + (written ? std::string("written") : written.error().key) + "|" +
                 read_file(target) + "|" + std::to_string(temporary_files(dir).size());
      }
    }
    // The answer is far smaller than a pipe's buffer, so this does not wait for the parent to
    // read. The child then leaves by _exit, which runs no destructors or exit handlers: the
    // parent's TempDir and the test framework's state were copied by fork and must not be torn
    // down twice.
    ssize_t ignored = ::write(report[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  std::string answer;
  char buffer[512];
  // The loop ends at end of file, which comes only once no write end is open. That is why the
  // parent closed its own copy first; otherwise it would wait here for ever.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST(AtomicWriteFile, AFullOrReadOnlyDiskIsToldByItsKeyAndKeepsTheOldFile) {
  for (bool read_only : {false, true}) {
    TempDir tmp;
    std::string answer = write_on_private_disk(tmp.path(), read_only);
    // GTEST_SKIP returns from the test, so a skip in the first round leaves out the read-only
    // round too.
    if (answer.starts_with("skip: ")) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, read_only ? "native.diskReadOnly|old|0" : "native.diskFull|old|0");
  }
}

TEST(AtomicWriteFile, ATakenTemporaryNameIsNeverOpened) {
  TempDir tmp;
  write_file(tmp / ".tmpTAKEN", "someone else's");
  int call = 0;
  ASSERT_TRUE(atomic_write_file_with_names(tmp / "target", "x", [&] {
                // The first draw collides and the second is free, so success proves the writer
                // asked again after the collision.
                return std::string(++call == 1 ? ".tmpTAKEN" : ".tmpFRESH");
              }).has_value());
  EXPECT_EQ(read_file(tmp / ".tmpTAKEN"), "someone else's");
  EXPECT_EQ(read_file(tmp / "target"), "x");
}

TEST(AtomicWriteFile, TemporaryNamesUseTheWholeAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string name = random_temporary_name();
    ASSERT_EQ(name.size(), 10u);
    ASSERT_TRUE(name.starts_with(".tmp"));
    for (char c : name.substr(4)) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
      seen.insert(c);
    }
  }
  // 26 capitals, 26 small letters and 10 digits make 62. The 2000 names give 12,000 random
  // characters, so missing one by chance is practically impossible.
  EXPECT_EQ(seen.size(), 62u);
}

TEST(AtomicWriteFile, ConcurrentWritersLeaveOneCompleteVersion) {
  TempDir tmp;
  std::filesystem::path target = tmp / "shared.json";
  const std::string a(200000, 'a');
  const std::string b(100000, 'b');
  // The target must exist before the threads start, or the reader's first look could find no file
  // and count it as torn. The two contents differ in both letter and length, so a mix or a cut
  // version equals neither.
  ASSERT_TRUE(atomic_write_file(target, a).has_value());
  std::atomic<bool> failed{false};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 40; ++i) {
      if (!atomic_write_file(target, content)) failed = true;
    }
  };
  std::thread t1(writer, a);
  std::thread t2(writer, b);
  int torn = 0;
  for (int i = 0; i < 200; ++i) {
    std::string seen = read_file(target);
    if (seen != a && seen != b) ++torn;
  }
  // Both writers must be done before the directory is checked, since a write in progress rightly
  // has a temporary file there.
  t1.join();
  t2.join();
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(temporary_files(tmp.path()).empty());
}

}  // namespace
}  // namespace qm
