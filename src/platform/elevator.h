#pragma once

// Running a program with administrator rights: the TUN service's install and
// uninstall, the DNS cache flush. One argument vector, never a shell, never a
// program found through PATH or the environment: argv[0] must be an absolute
// path. Standard output and standard error are captured together (up to a
// limit; the rest is read and dropped so the program never blocks on a full
// pipe), and the run has a time limit after which it is killed.
//
// Linux: pkexec (/usr/bin/pkexec, polkit's agent asks the user) when we are
// not root; its exit codes 126 (the dialog was dismissed or authorisation
// refused) and 127 (authentication failed, no agent) read as "declined".
// Already root: the program runs directly. A program that pkexec has
// elevated cannot be killed by us at the time limit; only pkexec itself is.
//
// Thread rules: run() blocks its caller until the program ends or the limit
// passes; an Elevator is safe from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/child_process.h"

namespace qm::platform {

struct ElevatedCommand {
  std::vector<std::string> argv;  // argv[0]: an absolute path
  std::chrono::milliseconds limit{std::chrono::minutes(5)};
  std::size_t output_limit = 4096;
};

enum class ElevationOutcome {
  kExited,    // the program ran and ended: see `status`
  kDeclined,  // the user dismissed the request, or authorisation failed
  kTimedOut,  // still running at the limit: killed and reaped
};

struct ElevatedResult {
  ElevationOutcome outcome = ElevationOutcome::kExited;
  ExitStatus status;   // kExited: how it ended
  std::string output;  // the first output_limit bytes of stdout and stderr
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Errors: "native.elevationPathInvalid" for an empty vector or a relative
  // program path; the system's text when nothing could be started.
  virtual Result<ElevatedResult> run(const ElevatedCommand& command) = 0;
};

// pkexec, or a direct run when this process is root.
std::shared_ptr<Elevator> make_system_elevator();

// The runner under every Elevator: starts `argv` (environment: ours when
// none is given), captures its output and waits up to `limit`.
Result<ElevatedResult> run_captured(const std::vector<std::string>& argv,
                                    const std::optional<std::vector<std::string>>& environment,
                                    std::chrono::milliseconds limit, std::size_t output_limit);

// "native.elevationPathInvalid" unless argv is not empty and argv[0] absolute.
Status check_elevated_argv(const std::vector<std::string>& argv);

}  // namespace qm::platform
