#include "sidecar/sidecar_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "base/messages.h"
#include "platform/atomic_file.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"
#include "platform/fd_write.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr std::chrono::milliseconds kPollInterval{10};
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kErrorChunksPerPass = 16;

// The cause is shown inside the message by its key; its detail is logged.
std::unexpected<Error> run_failed(const Error& cause) {
  return fail_with(kConverterRunFailed, {{"error", Json(cause.text())}}, cause.detail);
}

// The started program and its group. The destructor kills the group first
// and reaps the leader after, so the group id is still reserved by the
// unreaped leader when the signal goes out.
class RunningGroup {
 public:
  explicit RunningGroup(pid_t pid) : pid_(pid) {}
  RunningGroup(const RunningGroup&) = delete;
  RunningGroup& operator=(const RunningGroup&) = delete;
  ~RunningGroup() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Without waiting and without reaping: nothing while it runs, else the
  // exit code (a death by signal counts as a failure code).
  Result<std::optional<int>> ended() const {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
      if (errno != EINTR) return fail(system_error(errno, keys::kCommandFailed, "query the sidecar's state"));
    }
    if (info.si_pid == 0) return std::optional<int>();
    if (info.si_code == CLD_EXITED) return std::optional<int>(info.si_status);
    return std::optional<int>(-1);
  }

 private:
  pid_t pid_;
};

Result<pid_t> start(const SidecarRun& run, UniqueFd& out_read, UniqueFd& err_read) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run_failed(system_error(errno, keys::kProcessSpawnFailed, "pipe"));
  out_read = UniqueFd(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  UniqueFd err_write;
  if (run.error_limit > 0) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return run_failed(system_error(errno, keys::kProcessSpawnFailed, "pipe"));
    err_read = UniqueFd(err_pipe[0]);
    err_write = UniqueFd(err_pipe[1]);
    // The program's end must not block on a full pipe: only ours reads
    // without waiting.
    int flags = ::fcntl(err_write.get(), F_GETFL);
    if (flags < 0 || ::fcntl(err_write.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return run_failed(system_error(errno, keys::kProcessSpawnFailed, "pipe"));
  }

  platform::SpawnRequest request;
  request.program = run.program;
  request.argv.reserve(run.args.size() + 1);
  request.argv.push_back(run.program.string());
  request.argv.insert(request.argv.end(), run.args.begin(), run.args.end());
  request.stdio = {platform::kStdioNullDevice, out_write.get(),
                   err_write.valid() ? err_write.get() : platform::kStdioNullDevice};
  request.own_process_group = true;
  Result<platform::ProcessId> pid = run.spawn(request);
  if (!pid) return run_failed(pid.error());
  return *pid;
}

enum class ReadState { kOpen, kEnded };

// Takes whatever the pipe holds now, never more than limit + 1 bytes in all.
Result<ReadState> drain(const UniqueFd& fd, std::string& output, std::size_t limit) {
  char buffer[kReadChunk];
  for (;;) {
    std::size_t room = std::min(kReadChunk, limit + 1 - output.size());
    ssize_t n = ::read(fd.get(), buffer, room);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      if (output.size() > limit) return fail(kConverterOutputTooLarge);
      continue;
    }
    if (n == 0) return ReadState::kEnded;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ReadState::kOpen;
    return fail(kSubscriptionConvertFailed, "read the sidecar's output: " + io_error_text(errno));
  }
}

// Keeps the first `limit` bytes of standard error; reads and drops the rest,
// at most kErrorChunksPerPass reads a call, so a program that floods its
// standard error cannot keep the loop from its deadline. Read failures only
// end the reading: errors are an explanation, never the run's outcome.
void drain_errors(UniqueFd& fd, std::string& errors, std::size_t limit) {
  char buffer[kReadChunk];
  for (int reads = 0; fd.valid() && reads < kErrorChunksPerPass; ++reads) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = limit - std::min(limit, errors.size());
      errors.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();
  }
}

// One pass's pause: until output is readable, the program ends (when its
// end has not been seen yet) or one interval has passed, never past the
// deadline. Waking on the end saves most of an interval per run.
void wait_one_pass(const UniqueFd& out, const UniqueFd& err, const UniqueFd& process, bool ended,
                   Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto wait = std::clamp(left, std::chrono::milliseconds(0), kPollInterval);
  pollfd entries[3];
  nfds_t count = 0;
  if (out.valid()) entries[count++] = pollfd{out.get(), POLLIN, 0};
  if (err.valid()) entries[count++] = pollfd{err.get(), POLLIN, 0};
  if (process.valid() && !ended) entries[count++] = pollfd{process.get(), POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  ::poll(entries, count, static_cast<int>(wait.count()));
}

// The run's loop, once the program has started.
Result<std::string> collect(const SidecarRun& run, const RunningGroup& group, pid_t pid, UniqueFd& out, UniqueFd& err,
                            std::string& errors) {
  if (::fcntl(out.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(kSubscriptionConvertFailed, "set up the output pipe: " + io_error_text(errno));
  }

  // Without a process descriptor (an old kernel) the pause is a plain sleep.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  Clock::time_point deadline = Clock::now() + run.timeout;
  std::string output;
  for (;;) {
    if (out.valid()) {
      ASSIGN_OR_RETURN(ReadState state, drain(out, output, run.output_limit));
      if (state == ReadState::kEnded) out.reset();
    }
    drain_errors(err, errors, run.error_limit);
    ASSIGN_OR_RETURN(std::optional<int> code, group.ended());
    if (code && *code != 0) return fail(kSubscriptionConvertFailed);
    if (code && !out.valid()) return output;
    if (Clock::now() >= deadline) return fail(kConverterTimeout);
    wait_one_pass(out, err, process, code.has_value(), deadline);
  }
}

}  // namespace

SidecarOutcome run_sidecar(const SidecarRun& run) {
  SidecarOutcome outcome;
  UniqueFd out;
  UniqueFd err;
  Result<pid_t> pid = start(run, out, err);
  if (!pid) {
    outcome.output = std::unexpected(std::move(pid.error()));
    return outcome;
  }
  RunningGroup group(*pid);
  outcome.output = collect(run, group, *pid, out, err, outcome.errors);
  // What an ended program wrote last is in the pipe already; a grandchild
  // that still holds it open does not hold up the answer.
  drain_errors(err, outcome.errors, run.error_limit);
  return outcome;
}

Result<std::string> run_converter(const SidecarRun& run) { return run_sidecar(run).output; }

Result<SidecarInput> SidecarInput::create(std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(file_write_error(ec.value(), "find the temporary directory"));
  std::string pattern = (base / "quenmoor-sidecar-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(file_write_error(errno, "create a private temporary directory"));

  SidecarInput input;
  input.dir_ = pattern;
  for (int attempt = 0; attempt < 16 && !input.fd_.valid(); ++attempt) {
    input.path_ = input.dir_ / random_temporary_name();
    input.fd_ = UniqueFd(::open(input.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!input.fd_.valid() && errno != EEXIST) return fail(file_write_error(errno, "create the sidecar's input"));
  }
  if (!input.fd_.valid()) return fail(file_write_error(EEXIST, "create the sidecar's input"));

  platform::WriteAllOutcome written = platform::write_all(input.fd_.get(), bytes);
  if (!written.complete(bytes)) {
    int error = written.error != 0 ? written.error : EIO;
    return fail(file_write_error(error, "write the sidecar's input at path \"" + input.path_.string() + "\""));
  }
  return input;
}

SidecarInput::SidecarInput(SidecarInput&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

SidecarInput& SidecarInput::operator=(SidecarInput&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

SidecarInput::~SidecarInput() { remove(); }

void SidecarInput::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

}  // namespace qm
