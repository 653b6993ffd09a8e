#pragma once

// The local proxy core process: starting it with a configuration file,
// asking whether it has ended, and waiting until it accepts connections on
// the proxy port.
//
// Thread rules: start, poll and wait run on the caller's thread: the
// connect's driver, without the record's lock (the slot is its own while the
// connect is under way, record_operation.h), or the supervisor under it;
// they touch only the slot and token they are given. The interrupt's token is
// read without a lock once per round, which is how a disconnect reaches a wait.
// The text helpers keep no state; the sidecar itself is found by
// sidecar/sidecar_locator.h.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log_buffer.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "platform/child_process.h"
#include "platform/tcp.h"
#include "sidecar/sidecar_locator.h"

namespace qm {

inline constexpr std::chrono::seconds kCorePortWaitLimit{30};
inline constexpr std::chrono::milliseconds kCorePortProbeStep{50};
// The status text when the slot that should hold the core is empty.
inline constexpr std::string_view kProcessMissing = "process missing";

// How the core ended, as a message the page translates in its language:
// exit_code_message of a normal end, exit_signal_message of a death by
// signal, which has no exit code of its own.
std::string exit_status_text(const platform::ExitStatus& status);

// Starts `executable` with "run", "-c", `profile`, its output pipes handed
// to the readers of core_output.h (into `logs`; `on_output` is notified of
// every chunk and of the end). `environment` replaces ours
// when given (tests point the core at a behaviour file this way). Errors: the
// system's text of the failed start.
struct CoreLaunch {
  std::filesystem::path executable;
  std::filesystem::path profile;
  std::optional<std::vector<std::string>> environment;
};
Result<CoreProcess> spawn_local_core(const CoreLaunch& launch, std::shared_ptr<LogBuffer> logs, TaskGroup& tasks,
                                     const std::shared_ptr<WakeSignal>& on_output = nullptr);

// Without waiting: nothing while the core runs, its status text once it has
// ended; errors carry the system's text (or the hosted core's).
Result<std::optional<std::string>> poll_core_exit(CoreProcess& core);

// For the egress wait: the interrupt gives "native.connectCancelled", an
// empty slot ends with kProcessMissing, else poll_core_exit.
Result<std::optional<std::string>> core_wait_check(std::optional<CoreProcess>& core,
                                                   std::stop_token interrupt);

// How long an ended core's output readers may take to reach the ends of its
// pipes, where its fatal line is.
inline constexpr std::chrono::milliseconds kCoreFatalLineWait{1000};

// One round of a wait for a starting core: core_wait_check, with an ended
// core as "native.coreStartRefused" {reason: the core's fatal line as a
// literal} when it wrote one (core_output.h), else as
// "native.coreStartFailed" {status}.
Status check_core_starting(std::optional<CoreProcess>& core, std::stop_token interrupt);

// Probes `address` (a connect of at most 50 ms) until it accepts or `limit`
// has passed. Each round first checks the interrupt
// ("native.connectCancelled") and the core ("native.coreStartFailed"
// {status}, or the poll's error). Past the deadline: "native.coreListenTimeout"
// {port, seconds} as JSON numbers. REQUIRES: `core` holds a process.
//
// Between rounds it waits on `wake` (the record's signal: the core's output,
// its exit, a raised interrupt), never longer than a back-off that starts at
// 1 ms and doubles up to 8 ms, for a core that says nothing when it listens.
// Without a signal the back-off alone paces the rounds.
Status wait_core_port(const platform::SocketAddress& address, std::chrono::nanoseconds limit,
                      std::optional<CoreProcess>& core, std::stop_token interrupt,
                      const WakeSignal* wake = nullptr);

// Ends a core of ours that a killed run left listening on the proxy port
// (and, with "allow LAN", serving every address): only what the record's
// reclaim step accepts as our own core file is ended, never another
// program. Run at start-up under the record's lock, once the network settings
// are read; logs "log.proxyPortReclaimed" {port} when it ended one and
// answers the ended ids. Nothing without a reclaim step or a core file.
std::vector<int> end_leftover_core(ConnectionRecord& record);

// Message values: "404 Not Found", or "<code> <unknown status code>".
Json detail_from_int(int http_status);

}  // namespace qm
