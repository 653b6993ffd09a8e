/*
 * Changes this process's real soft limit and opens real descriptors to check what the functions
 * report. The limit is shared by the whole process, so the test that lowers it restores it through
 * a guard object.
 */
#include "platform/fd_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

// Puts the soft limit back, whatever the test did to it.
struct KeepOpenFileLimit {
  KeepOpenFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  ~KeepOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOneOnce) {
  // Declared before the limit is touched; its destructor also runs when an ASSERT or the skip
  // leaves the test early.
  KeepOpenFileLimit keep;
  rlim_t hard = keep.saved.rlim_max;
  if (hard != RLIM_INFINITY && hard <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = keep.saved;
  // Only the soft value drops: an unprivileged process could not raise a lowered hard limit again.
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  std::uint64_t expected = hard == RLIM_INFINITY ? kOpenFileCeiling : std::min<std::uint64_t>(hard, kOpenFileCeiling);
  EXPECT_EQ(raise_open_file_limit(), expected);
  EXPECT_EQ(open_file_limit(), expected);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_max, hard) << "the hard limit stays";

  EXPECT_EQ(raise_open_file_limit(), expected) << "a second call changes nothing";
}

TEST(OpenFileLimit, OpenDescriptorsAreCountedAsTheyCome) {
  std::optional<std::uint64_t> before = open_descriptor_count();
  ASSERT_TRUE(before.has_value());
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is two descriptors, one per end.
  EXPECT_EQ(open_descriptor_count(), *before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(open_descriptor_count(), *before);
}

}  // namespace
}  // namespace qm::platform
