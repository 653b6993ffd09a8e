/*
 * Starts a child with its own environment and output files, then tracks it until it has been
 * reaped. Once spawn has set the pid, poll is the non-blocking check that the waits build on, and
 * status_ keeps the decoded result so that later calls no longer touch the pid. run_program puts
 * spawn, a deadline wait and the reading of both outputs into one call, inside a TempDir.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/messages.h"
#include "platform/file_read.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qm::tools {
namespace {

// An exit with 3 gives 3, and death by SIGKILL (9) gives 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int open_output(const std::filesystem::path& path) {
  if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::vector<std::string> merged_environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A and "b=c".
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto unset = [&](const std::string& prefix) { return entry.starts_with(prefix); };
    if (std::ranges::any_of(options.unset_prefixes, unset)) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Applied after the prefix filter, so a caller can drop all inherited variables of a prefix and
  // still set one of them.
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

// Moving an optional leaves the source engaged, so the pid, status and watch are cleared
// explicitly. Otherwise both objects would claim the same child.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, {})), watch_(std::move(other.watch_)) {
  other.watch_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended and reaped before its pid is overwritten, as nothing
    // else could reach it afterwards.
    if (running()) stop(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, {});
    watch_ = std::exchange(other.watch_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (running()) stop(std::chrono::milliseconds(0));
}

Result<Child> Child::spawn(const ChildOptions& options) {
  if (options.argv.empty()) return fail("tools.spawnFailed", "empty argument vector");
  // These descriptors belong to this function and close on return; the child writes through its
  // own copies.
  platform::UniqueFd out(open_output(options.stdout_file));
  platform::UniqueFd err(open_output(options.stderr_file));
  if (!out.valid() || !err.valid()) return fail("tools.spawnFailed", "output files: " + io_error_text(errno));
  platform::SpawnRequest request;
  request.program = options.argv.front();
  request.argv = options.argv;
  request.environment = merged_environment(options);
  request.stdio = {platform::kStdioNullDevice, out.get(), err.get()};
  Result<platform::ProcessId> pid = platform::spawn_process(request);
  if (!pid) return fail("tools.spawnFailed", pid.error().key);
  Child child;
  child.pid_ = *pid;
  // Our unreaped child: the handle is the very process for as long as we
  // hold it.
  if (Result<platform::ProcessWatch> watch = platform::ProcessWatch::open(*pid)) child.watch_ = std::move(*watch);
  return child;
}

// True means there is nothing left to wait for, which includes an object that never had a child. A
// successful waitpid reaps the child and frees its pid for reuse, so the status is stored and
// checked first.
bool Child::poll() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(raw);
    return true;
  }
  if (r < 0 && errno != EINTR) {
    status_ = -1;  // not our child any more; nothing left to wait for
    return true;
  }
  return false;
}

std::optional<int> Child::wait_for_exit(std::chrono::milliseconds timeout) {
  if (poll()) return status_;
  // The process descriptor turns readable when the child ends.
  if (watch_) (void)watch_->wait_for_exit(timeout);
  // The watch only reports the end; this second poll reaps the child and obtains the status.
  if (poll()) return status_;
  return std::nullopt;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!poll()) {
    ::kill(pid_, SIGTERM);
    // With a grace of 0 this is a single check, so SIGKILL follows SIGTERM almost at once.
    if (!wait_for_exit(grace)) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = decode_status(raw);
    }
  }
  // Set on every way here: by poll, by the wait, or after SIGKILL.
  return *status_;
}

Result<RunOutput> run_program(ChildOptions options, std::chrono::milliseconds deadline) {
  // Declared before the child, so on every return the child is gone before its directory is
  // removed. The caller's own output paths are replaced.
  TempDir dir("quenmoor-run");
  options.stdout_file = dir.path() / "stdout";
  options.stderr_file = dir.path() / "stderr";
  ASSIGN_OR_RETURN(Child child, Child::spawn(options));
  std::optional<int> status = child.wait_for_exit(deadline);
  if (!status) {
    child.stop(std::chrono::milliseconds(0));
    return fail("tools.runTimedOut", options.argv.front() + " still running after " +
                                         std::to_string(deadline.count()) + " ms");
  }
  RunOutput out;
  out.status = *status;
  out.out = read_file(options.stdout_file).value_or("");
  out.err = read_file(options.stderr_file).value_or("");
  return out;
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw on file system errors, which a destructor must not let
  // escape.
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = platform::read_regular_file(path, limit, platform::FinalLink::kFollow);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace qm::tools
