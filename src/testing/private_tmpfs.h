#pragma once

// A small tmpfs of a test's own, for the faults only a real file system
// shows: a disk that fills up (ENOSPC at a write) and a folder that cannot
// be written (EROFS, which holds for root as well, unlike a mode). The test
// binary runs the current test again inside a private mount namespace
// (`unshare -m`) with the tmpfs mounted at a fresh folder; nobody else sees
// the mount, and it goes with that process. Test-only.
//
//   TEST(Suite, Name) {
//     QM_IN_PRIVATE_TMPFS("256k", dir);  // the outer run stops here
//     ... the test, with `dir` on the tmpfs ...
//   }
//
// The outer run passes when the inner one does, and shows its output; it is
// skipped where this machine gives no mount namespace.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace qm::test {

inline constexpr const char* kPrivateTmpfsVariable = "QM_TEST_PRIVATE_TMPFS";
// The inner run's exit status when the namespace or the mount is refused.
inline constexpr int kNoPrivateTmpfs = 77;

enum class TmpfsRun { kInside, kRanOutside, kUnavailable };

// Inside the namespace: `dir` is the tmpfs. Outside: runs the current test
// inside one and checks that it passed.
inline TmpfsRun enter_private_tmpfs(const std::string& size, std::filesystem::path& dir) {
  if (const char* inside = ::getenv(kPrivateTmpfsVariable)) {
    dir = inside;
    return TmpfsRun::kInside;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  tools::TempDir mount_point("qm-tmpfs");
  tools::ChildOptions options;
  // A user who is not root maps itself to root in a user namespace of its own.
  options.argv = {"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs -o size=\"$1\",mode=0700 qm-test \"$2\" || exit " +
                      std::to_string(kNoPrivateTmpfs) + "; shift 2; exec \"$@\"",
                  "sh", size, mount_point.path().string(), std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=" + name};
  options.env = {{kPrivateTmpfsVariable, mount_point.path().string()}};
  // The outer run's shard and report settings would filter the one test
  // out or write over its report.
  options.unset_prefixes = {"GTEST_"};
  Result<tools::RunOutput> ran = tools::run_program(options, std::chrono::seconds(120));
  if (!ran) {
    ADD_FAILURE() << ran.error().describe();
    return TmpfsRun::kRanOutside;
  }
  if (ran->status == kNoPrivateTmpfs || (ran->status == 1 && ran->err.find("unshare failed") != std::string::npos)) {
    return TmpfsRun::kUnavailable;
  }
  EXPECT_EQ(ran->status, 0) << "the run on the private tmpfs:\n" << ran->out << ran->err;
  // A filter that found no test would pass without running one.
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out;
  return TmpfsRun::kRanOutside;
}

// Makes the tmpfs at `dir` read-only (inside the namespace only).
inline bool remount_read_only(const std::filesystem::path& dir) {
  return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Fills the file system of `dir` with one file until a write fails, then
// gives back `spare` bytes of it: what a nearly full disk leaves.
inline void fill_leaving(const std::filesystem::path& dir, std::size_t spare) {
  std::filesystem::path filler = dir / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string block(64 * 1024, 'f');
  off_t written = 0;
  while (true) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += n;
  }
  (void)::ftruncate(fd, written > static_cast<off_t>(spare) ? written - static_cast<off_t>(spare) : 0);
  ::close(fd);
}

}  // namespace qm::test

#define QM_IN_PRIVATE_TMPFS(size, dir)                                                       \
  std::filesystem::path dir;                                                                 \
  if (::qm::test::TmpfsRun qm_tmpfs_run = ::qm::test::enter_private_tmpfs(size, dir);        \
      qm_tmpfs_run != ::qm::test::TmpfsRun::kInside) {                                       \
    if (qm_tmpfs_run == ::qm::test::TmpfsRun::kUnavailable) GTEST_SKIP() << "no private mount namespace"; \
    return;                                                                                  \
  }
