#pragma once

// Child processes for tests of the stand-in programs: start one with an
// argument vector and extra environment (through the client's own spawn,
// platform/spawn.h), wait for it with a deadline, stop it (SIGTERM, bounded
// wait, SIGKILL).
//
// Not thread-safe; one owner per child. The destructor kills and reaps a child
// that is still running. The stored pid is never signalled after it was
// reaped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace qm::tools {

struct ChildOptions {
  std::vector<std::string> argv = {};  // argv[0] is the program path
  // Added to the inherited environment; an entry replaces a variable of the
  // same name.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Inherited variables whose names start with one of these are left out.
  std::vector<std::string> unset_prefixes = {};
  std::filesystem::path stdout_file = {};  // empty: /dev/null
  std::filesystem::path stderr_file = {};  // empty: /dev/null
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Errors: "tools.spawnFailed" with the system's reason.
  static Result<Child> spawn(const ChildOptions& options);

  // The exit status once the child has ended within `timeout`, else nothing.
  // A status is the exit code, or 128 + the signal number.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // SIGTERM, then up to `grace` for it to end, then SIGKILL. Returns the
  // status; waits for the end after SIGKILL without a further limit, since
  // SIGKILL cannot be refused.
  int stop(std::chrono::milliseconds grace);

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }

 private:
  bool poll();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<platform::ProcessWatch> watch_;  // wakes the deadline waits
};

struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end and collects both output streams (each read up
// to 80 MiB). A child still running at the deadline is killed and the call
// answers "tools.runTimedOut".
Result<RunOutput> run_program(ChildOptions options, std::chrono::milliseconds deadline);

// A fresh directory under the system's temporary directory; removed by the
// destructor with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file, at most `limit` bytes; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit = 80u << 20);

}  // namespace qm::tools
