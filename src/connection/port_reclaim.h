#pragma once

// Ending the processes that hold the proxy port: the rules that keep a
// process from ever being ended, the gentle-then-forced ending itself, and
// the reclaim of a leftover core of our own that a connect runs before it
// starts the core. The port commands of the system tools build on these.
//
// Thread rules: no state; blocking (the ending polls for up to about two
// seconds). Takes no lock.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/port_owners.h"

namespace qm {

// The client's own proxy core: "velmora-core", or a name that begins with
// "velmora-core-" (a packager's suffix), compared without ASCII case after
// a directory part, a trailing " (deleted)" and one ".exe" are removed.
bool is_own_process_name(std::string_view name);

// What a process is compared against.
struct ProtectionContext {
  platform::ProcessId own_pid = 0;
  uid_t own_uid = 0;
  std::filesystem::path own_exe;                  // this client
  std::optional<std::filesystem::path> tun_exe;   // the TUN service sidecar beside it
};
// The context of this process (the TUN sidecar located beside it, if any).
ProtectionContext current_protection_context();

// Never ended: pid below 5, this process, an unknown start time or name
// (kernel threads, unreadable entries), another user's process, our own
// program or the TUN service's, and processes whose name stem (lower case,
// every trailing ".exe" removed) is one of the system's or ours.
bool is_protected_process(const platform::PortListener& listener, const ProtectionContext& context);

// Ends the unprotected `listeners` still listening as the same process:
// SIGTERM, then up to 1.2 s of checks every 40 ms; SIGKILL for those still
// there; then up to 0.8 s for the port to become bindable. Answers the
// signalled pids (in signalling order) that no longer listen, or all of them
// once nothing listens on the port.
std::vector<platform::ProcessId> terminate_process(std::uint16_t port, std::string_view listen_address,
                                                   const std::vector<platform::PortListener>& listeners,
                                                   const ProtectionContext& context);

// The leftover core of ours on the port: only the process that
// `record_file` names (own_core_record.h), running `core_exe` itself with
// our configuration, owned by us, not protected, and not the core of
// another running instance of this client (its parent). A core that some
// other program started, the TUN service's among them, matches no record
// of ours and is left alone. Nothing for a port below 1024, a port that is
// free, or without a record.
std::vector<platform::ProcessId> reclaim_port_from_own_core(std::uint16_t port, std::string_view listen_address,
                                                            const std::filesystem::path& core_exe,
                                                            const std::filesystem::path& record_file);

}  // namespace qm
