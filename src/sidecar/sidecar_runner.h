#pragma once

// Short runs of a sidecar program (the subscription converter, the proxy
// core's "check", "decode-mrs" and "import-rule-set" modes): the input goes
// in a temporary file, the answer comes back on standard output.
//
// run_converter starts the program from an argument vector (no shell, no
// PATH search) in a process group of its own, with standard input on
// /dev/null, standard error on /dev/null unless the run keeps it, and only
// descriptors 0, 1 and 2 open. Output is read in the calling thread, never
// beyond limit + 1 bytes. Whatever the
// outcome, the whole group is killed and the program reaped before the call
// returns, so a grandchild that keeps the pipe open cannot outlive the call
// or pin the output buffer. The group is killed while the program is still
// unreaped, so its number cannot belong to anybody else yet.
//
// Blocking; call it from the blocking pool. No state is shared between
// calls, so any number may run at once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message_keys.h"
#include "base/result.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace qm {

inline constexpr std::chrono::milliseconds kSidecarTimeout{15'000};

inline constexpr const char* kConverterRunFailed = keys::kConverterRunFailed;
inline constexpr const char* kConverterOutputTooLarge = keys::kConverterOutputTooLarge;
inline constexpr const char* kSubscriptionConvertFailed = keys::kSubscriptionConvertFailed;
inline constexpr const char* kConverterTimeout = keys::kConverterTimeout;

// How a run starts its program. The runner's one seam: tests wrap the real
// spawn to learn the process group a run started and look for its leftovers.
using SidecarSpawn = std::function<Result<platform::ProcessId>(const platform::SpawnRequest& request)>;

struct SidecarRun {
  std::filesystem::path program;  // executed as it is
  std::vector<std::string> args;  // after the program's own name
  std::chrono::milliseconds timeout = kSidecarTimeout;
  std::size_t output_limit = 0;  // the most bytes of output accepted
  SidecarSpawn spawn = platform::spawn_process;
  // Above 0: standard error is read too and its first error_limit bytes are
  // kept (the rest is read and dropped, so a chatty program never blocks):
  // a refusing core explains itself there.
  std::size_t error_limit = 0;
};

struct SidecarOutcome {
  Result<std::string> output;  // as run_converter answers
  std::string errors;          // standard error as kept, whatever the outcome
};

// The complete standard output, or, first that applies on each 10 ms pass:
//   "native.converterRunFailed" {error}   the program cannot be started
//   "native.converterOutputTooLarge"      more than output_limit bytes
//   "native.subscriptionConvertFailed"    a read error, or an end by a
//                                         non-zero exit code or a signal
//                                         (even after complete output)
//   the system's text                     the exit query failed
//   "native.converterTimeout"             the deadline passed before both
//                                         the end of output and a 0 exit
Result<std::string> run_converter(const SidecarRun& run);
// The same, with what the program wrote to standard error (error_limit).
SidecarOutcome run_sidecar(const SidecarRun& run);

// The input file of one run: ".tmp" and 6 random letters or digits, created
// exclusively with mode 0600 inside a new private directory (0700) of the
// system's temporary directory, since inputs carry node credentials and
// whole configurations. Destruction removes both on every path (failures
// ignored).
class SidecarInput {
 public:
  // Errors: file_write_error (base/messages.h) of the directory's or the
  // file's creation or of the write; the path is in the detail only.
  static Result<SidecarInput> create(std::string_view bytes);

  SidecarInput(SidecarInput&& other) noexcept;
  SidecarInput& operator=(SidecarInput&& other) noexcept;
  SidecarInput(const SidecarInput&) = delete;
  SidecarInput& operator=(const SidecarInput&) = delete;
  ~SidecarInput();

  const std::filesystem::path& path() const { return path_; }

 private:
  SidecarInput() = default;
  void remove();

  std::filesystem::path dir_;
  std::filesystem::path path_;
  platform::UniqueFd fd_;  // kept open until removal, as the program reads by path
};

}  // namespace qm
