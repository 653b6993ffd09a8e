/*
 * Runs a program from an argument vector, directly for root and through pkexec otherwise, and
 * captures its output under a time limit. SystemElevator::run hands the final vector to
 * run_captured, which starts the child and then alternates between draining its two pipes and
 * asking whether it has ended. Both pipes feed one string, so the order of output and error text
 * follows the reads, not strictly the writes.
 */
#include "base/message_keys.h"
#include "platform/elevator.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/posix_util.h"

namespace qm::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

class SystemElevator final : public Elevator {
 public:
  Result<ElevatedResult> run(const ElevatedCommand& command) override {
    // Must look at the caller's vector: once pkexec is in front, the check inside run_captured
    // sees only pkexec's own absolute path.
    RETURN_IF_ERROR(check_elevated_argv(command.argv));
    if (::geteuid() == 0) return run_captured(command.argv, std::nullopt, command.limit, command.output_limit);
    std::vector<std::string> argv{kPkexec};
    argv.insert(argv.end(), command.argv.begin(), command.argv.end());
    ASSIGN_OR_RETURN(ElevatedResult result, run_captured(argv, std::nullopt, command.limit, command.output_limit));
    // The code is compared only after a normal exit; a timeout or a death by signal keeps its own
    // meaning.
    if (result.outcome == ElevationOutcome::kExited && !result.status.signalled &&
        (result.status.code == kPkexecDismissed || result.status.code == kPkexecNotAuthorized)) {
      result.outcome = ElevationOutcome::kDeclined;
    }
    return result;
  }
};

// Moves what the pipes hold into `output` (up to `limit`, the rest dropped);
// false once both have ended.
bool drain(UniqueFd& out, UniqueFd& err, std::string& output, std::size_t limit, int wait_ms) {
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  if (::poll(fds, 2, wait_ms) <= 0) return out.valid() || err.valid();
  UniqueFd* pipes[2] = {&out, &err};
  for (int i = 0; i < 2; ++i) {
    // A hang-up has to lead to a read too: the read that returns 0 is what closes the pipe here
    // and lets the caller see its end.
    if (!pipes[i]->valid() || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    Result<std::size_t> n = read_some(*pipes[i], buffer, sizeof buffer);
    if (!n || *n == 0) {
      pipes[i]->reset();
      continue;
    }
    // The inner min keeps the subtraction from wrapping below zero. With a limit of 10 and 4 bytes
    // held, a read of 100 adds 6; with 10 held it adds none, yet the pipe is still emptied.
    output.append(buffer, std::min(*n, limit - std::min(limit, output.size())));
  }
  return out.valid() || err.valid();
}

}  // namespace

Status check_elevated_argv(const std::vector<std::string>& argv) {
  // Emptiness is tested first, here and in the error text, because argv[0] does not exist in an
  // empty vector.
  if (argv.empty() || !std::filesystem::path(argv[0]).is_absolute()) {
    return fail(keys::kElevationPathInvalid, argv.empty() ? "empty" : argv[0]);
  }
  return {};
}

Result<ElevatedResult> run_captured(const std::vector<std::string>& argv,
                                    const std::optional<std::vector<std::string>>& environment,
                                    std::chrono::milliseconds limit, std::size_t output_limit) {
  RETURN_IF_ERROR(check_elevated_argv(argv));
  ASSIGN_OR_RETURN(std::unique_ptr<ChildProcess> child, ChildProcess::spawn(PipedLaunch{argv[0], argv, environment}));
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  ElevatedResult result;
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // At most 50 ms per round, so the end of a silent program is noticed soon. The lower bound
    // matters as well: poll takes a negative timeout as "wait forever".
    bool open = drain(out, err, result.output, output_limit, static_cast<int>(std::clamp<long long>(left, 0, 50)));
    ASSIGN_OR_RETURN(std::optional<ExitStatus> ended, child->try_wait());
    // The program may have left a child of its own holding the pipes: its
    // end is what counts, so what is left is read for half a second at most.
    if (ended) {
      for (int round = 0; round < 50 && (out.valid() || err.valid()); ++round) {
        drain(out, err, result.output, output_limit, 10);
      }
      result.status = *ended;
      return result;
    }
    // Tested after try_wait, so a program found ended in this round counts as exited even when the
    // limit has just passed.
    if (Clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      result.outcome = ElevationOutcome::kTimedOut;
      return result;
    }
    // A program may close both outputs and keep running; the loop then goes on at a slower pace
    // until it ends or the limit passes.
    if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::shared_ptr<Elevator> make_system_elevator() { return std::make_shared<SystemElevator>(); }

}  // namespace qm::platform
