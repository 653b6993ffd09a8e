#pragma once

// Naming and ending the processes that hold the proxy port, with the user's
// consent in between. inspect_proxy_port answers the listeners that may be
// ended and a one-time token; release_proxy_port with that token ends
// exactly those processes, as long as nothing changed (same port and listen
// address, the same processes, at most 120 s later), and checks that the
// port can be bound again. Port and listen address always come from the
// connection's network settings, never from the front end.
//
// Locks: both hold the connection (connection/connection_hold.h) for their
// whole run, so no connect starts meanwhile (a release waits up to about two
// seconds for processes to end); the Reclaimer's lock is only taken inside
// it. A poisoned record answers "native.connectionBusy".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "connection/connection_hold.h"
#include "connection/port_reclaim.h"
#include "connection/recovery.h"

namespace qm {

inline constexpr std::chrono::seconds kPortTokenLifetime{120};

struct PendingRelease {
  std::uint16_t port = 0;
  std::string listen_address;
  std::string token;
  std::vector<platform::PortListener> listeners;
  MonotonicTime inspected_at;
};

// Managed state: the last inspection that produced a token.
struct Reclaimer {
  PoisonMutex<std::optional<PendingRelease>> pending;
};

struct PortInspection {
  std::uint16_t port = 0;
  std::string token;
  std::vector<platform::PortListener> listeners;  // ascending pid
};
// {"port","token","listeners":[{"pid","name"}]}
Json serialize_port_inspection(const PortInspection& inspection);

// Empties the Reclaimer, then: "settings.portInvalid" below 1024; none for a
// free port or one held only by our own core; "native.portOwnerProtected"
// {port} when a listener must not be ended; "native.portOwnerUnknown" {port}
// when nobody can be named; else the inspection, kept as pending.
Result<std::optional<PortInspection>> check_port_owner(Reclaimer& reclaimer, std::uint16_t port,
                                                       const std::string& listen_address,
                                                       const ProtectionContext& context, MonotonicTime now);

// Uses up the pending inspection whatever happens. "native.portConflictChanged"
// when nothing is pending, port, address or token differ, the token is older
// than 120 s, or another process listens now; "native.portReleaseFailed"
// {port} when the port stays busy. Answers the pids that were ended: the
// inspected listeners, and a leftover core of ours that `own_core` (the
// core's executable and our record of the core we started) names.
struct OwnCore {
  std::filesystem::path exe;
  std::filesystem::path record_file;
};
Result<std::vector<platform::ProcessId>> reclaim_proxy_port(Reclaimer& reclaimer, std::uint16_t port,
                                                            const std::string& listen_address, const std::string& token,
                                                            const ProtectionContext& context, MonotonicTime now,
                                                            const std::optional<OwnCore>& own_core);

// The command bodies, run with the connection held (the commands wait for it
// without a thread) throughout: the connection must be IDLE or FAILED
// ("native.connectionBusy") with a profile ("native.importSubscriptionFirst").
// An inspection that finds other proxy software answers
// "native.otherProxyInUse" {detail} instead.
Result<Json> inspect_proxy_port_task(ConnectionHold& core, Reclaimer& reclaimer);
Result<Json> release_proxy_port_task(ConnectionHold& core, Reclaimer& reclaimer, const std::string& token);

}  // namespace qm
