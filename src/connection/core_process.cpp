#include "connection/core_process.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/core_output.h"
#include "net/http_client.h"
#include "settings/network_settings.h"

namespace qm {

namespace {

constexpr std::string_view kConnectCancelled = keys::kConnectCancelled;

}  // namespace

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.signalled) return exit_signal_message(status.signal);
  return exit_code_message(static_cast<std::uint32_t>(status.code));
}

Result<CoreProcess> spawn_local_core(const CoreLaunch& launch, std::shared_ptr<LogBuffer> logs, TaskGroup& tasks,
                                     const std::shared_ptr<WakeSignal>& on_output) {
  platform::PipedLaunch piped;
  piped.program = launch.executable;
  piped.argv = {launch.executable.string(), "run", "-c", launch.profile.string()};
  piped.environment = launch.environment;
  // A core that outlived a killed client would go on serving its ports
  // (with "allow LAN" on, an open proxy on the network): it ends with us.
  piped.die_with_parent = true;
  ASSIGN_OR_RETURN(std::unique_ptr<platform::ChildProcess> child, platform::ChildProcess::spawn(piped));
  std::shared_ptr<CoreFatalLine> fatal = attach_core_output(*child, logs, tasks, on_output);
  return CoreProcess(std::move(child), std::move(fatal));
}

Result<std::optional<std::string>> poll_core_exit(CoreProcess& core) {
  if (HostedCore* hosted = core.hosted()) return hosted->poll_exit();
  platform::ChildProcess* child = core.local_child();
  if (!child) return std::optional<std::string>(std::string(kProcessMissing));
  ASSIGN_OR_RETURN(std::optional<platform::ExitStatus> status, child->try_wait());
  if (!status) return std::optional<std::string>();
  return std::optional<std::string>(exit_status_text(*status));
}

Result<std::optional<std::string>> core_wait_check(std::optional<CoreProcess>& core,
                                                   std::stop_token interrupt) {
  if (interrupt.stop_requested()) return fail(std::string(kConnectCancelled));
  if (!core) return std::optional<std::string>(std::string(kProcessMissing));
  return poll_core_exit(*core);
}

Status check_core_starting(std::optional<CoreProcess>& core, std::stop_token interrupt) {
  ASSIGN_OR_RETURN(std::optional<std::string> ended, core_wait_check(core, interrupt));
  if (!ended) return {};
  // A core that will not start says why on its fatal line and then exits;
  // the exit is often seen before that line is read from its pipe.
  const std::shared_ptr<CoreFatalLine>* fatal = core ? &core->fatal_line() : nullptr;
  if (fatal && *fatal) {
    if (std::optional<std::string> reason = (*fatal)->wait(std::chrono::steady_clock::now() + kCoreFatalLineWait)) {
      return fail_with(keys::kCoreStartRefused, {{"reason", Json{{"literal", *reason}}}}, "the core ended: " + *ended);
    }
  }
  return fail_with(keys::kCoreStartFailed, {{"status", Json(*ended)}});
}

Status wait_core_port(const platform::SocketAddress& address, std::chrono::nanoseconds limit,
                      std::optional<CoreProcess>& core, std::stop_token interrupt,
                      const WakeSignal* wake) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The core opens its port some tens of milliseconds after its start and
  // says so in its output: a wake on that line sees the port at once. For a
  // core that says nothing, probing after 1 ms and doubling the wait up to
  // 8 ms sees the port at most 8 ms late; a refused loopback probe costs
  // microseconds, so a slow start is not made slower.
  WakeSignal unused;
  const WakeSignal& signal = wake ? *wake : unused;
  std::chrono::microseconds pause{1000};
  constexpr std::chrono::microseconds kLongestPause{8000};
  for (;;) {
    // Read before looking, so a change during the look ends the wait below.
    std::uint64_t seen = signal.generation();
    RETURN_IF_ERROR(check_core_starting(core, interrupt));
    ASSIGN_OR_RETURN(bool accepted, platform::tcp_accepts(address, kCorePortProbeStep));
    if (accepted) return {};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return fail_with(keys::kCoreListenTimeout,
                       {{"port", Json(address.port)}, {"seconds", Json(seconds)}});
    }
    auto until = now + std::min<std::chrono::nanoseconds>(pause, deadline - now);
    if (!signal.wait_until(seen, std::chrono::time_point_cast<WakeSignal::Clock::duration>(until))) {
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

Json detail_from_int(int http_status) { return Json(http::status_text(http_status)); }

std::vector<int> end_leftover_core(ConnectionRecord& record) {
  if (!record.deps.reclaim_port || !record.own_core_record_path) return {};
  Result<std::filesystem::path> exe = record.deps.core_executable
                                          ? Result<std::filesystem::path>(*record.deps.core_executable)
                                          : locate_sidecar(kCoreSidecarName);
  if (!exe) return {};
  std::vector<int> ended =
      record.deps.reclaim_port(record.network.proxy_port, listen_address(record.network), *exe, *record.own_core_record_path);
  if (!ended.empty()) {
    append_log(record, message_with_values(keys::kLogProxyPortReclaimed, {{"port", Json(record.network.proxy_port)}}));
  }
  return ended;
}

}  // namespace qm
