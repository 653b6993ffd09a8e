/*
 * Checks write_all first against a scripted write, then against a real pipe and a read-only
 * descriptor. The script decides how much each call accepts or which errno it sets, and the bytes
 * accepted are collected, so a test can compare the reported count with what really arrived.
 */
#include "platform/fd_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"

namespace qm::platform {
namespace {

// A write(2) that answers from a script: a positive entry writes at most
// that many bytes, 0 writes nothing, a negative entry fails with -entry.
struct ScriptedWrite {
  std::vector<int> script;
  std::string landed;
  std::size_t calls = 0;

  WriteCall call() {
    // The returned function holds a pointer to this object, which must therefore outlive it.
    return [this](int, const void* data, std::size_t size) -> ssize_t {
      // Past the end of the script a call accepts everything, so an empty script means one full
      // write.
      int step = calls < script.size() ? script[calls] : static_cast<int>(size);
      ++calls;
      if (step < 0) {
        errno = -step;
        return -1;
      }
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(step), size);
      landed.append(static_cast<const char*>(data), n);
      return static_cast<ssize_t>(n);
    };
  }
};

struct WriteCase {
  const char* name;
  std::vector<int> script;
  std::size_t written;
  int error;
};

TEST(WriteAll, GoesOnAfterShortWritesAndInterruptsAndStopsAtAFailure) {
  const std::string bytes = "0123456789";
  // In "short writes" the steps take 3, 1 and 4 bytes, and a fourth, unscripted call takes the
  // last 2. In "interrupted" the -EINTR steps add nothing: 2 bytes land, then the remaining 8.
  const WriteCase cases[] = {
      {"one write", {}, 10, 0},
      {"short writes", {3, 1, 4}, 10, 0},
      {"interrupted", {-EINTR, 2, -EINTR, -EINTR}, 10, 0},
      {"disk full midway", {4, -ENOSPC}, 4, ENOSPC},
      {"bad descriptor at once", {-EBADF}, 0, EBADF},
      {"a write that writes nothing", {5, 0}, 5, 0},
  };
  for (const WriteCase& c : cases) {
    ScriptedWrite write;
    write.script = c.script;
    // The descriptor number is arbitrary, since the scripted write ignores it.
    WriteAllOutcome outcome = write_all(7, bytes, write.call());
    EXPECT_EQ(outcome.written, c.written) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.complete(bytes), c.written == bytes.size()) << c.name;
    EXPECT_EQ(write.landed, bytes.substr(0, c.written)) << c.name;
  }
}

TEST(WriteAll, WritesARealPipeWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Small enough for a pipe's default buffer on Linux; nobody reads until the write has returned,
  // so a larger text could block forever.
  const std::string bytes(4096, 'x');
  WriteAllOutcome outcome = write_all(write_end.get(), bytes);
  EXPECT_TRUE(outcome.complete(bytes));
  // Without this the read loop below would never see the end of the pipe and would block after the
  // last byte.
  write_end.reset();
  std::string got(8192, '\0');
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(read_end.get(), got.data() + total, got.size() - total)) > 0;) total += static_cast<std::size_t>(n);
  EXPECT_EQ(got.substr(0, total), bytes);
  read_end.reset();
  // A descriptor that cannot be written: the error comes back, nothing
  // claims success.
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  outcome = write_all(read_only.get(), bytes);
  EXPECT_FALSE(outcome.complete(bytes));
  EXPECT_EQ(outcome.error, EBADF);
}

}  // namespace
}  // namespace qm::platform
