#pragma once

// The probing commands and what they run on.
//
// Delay probes are coroutines on the runtime's io thread: the 64 allowed at
// once wait for their nodes (up to 60 s) without holding a thread, and none
// queues behind another (which would skew its time). Speed tests run on the
// runtime's speed pool, one thread for each allowed at once. The node, network and exit checks wait on
// remote peers and run on the runtime's network pool; begin and end on the
// blocking pool. At exit, shutdown_probing stops the session (aborting its
// requests) and aborts network and exit checks, so the runtime's join of
// its pools ends soon after.

#include <memory>
#include <stop_token>

#include "host/app.h"
#include "host/command_table.h"
#include "platform/host_lookup.h"
#include "probing/probe_session.h"

namespace qm::probing {

// Managed state of the probing commands besides the ProbeRegistry: the exit
// signal and the host look-up threads (their pools are the runtime's).
class ProbeWorkers {
 public:
  ProbeWorkers() = default;
  ~ProbeWorkers();
  ProbeWorkers(const ProbeWorkers&) = delete;
  ProbeWorkers& operator=(const ProbeWorkers&) = delete;

  platform::HostLookupPool& lookups() { return lookups_; }
  // Requested at exit: network and exit checks abort their requests.
  std::stop_token exiting() const { return exiting_.get_token(); }
  // Aborts what listens to exiting(). Idempotent.
  void shutdown();

 private:
  std::stop_source exiting_;
  platform::HostLookupPool lookups_;
};

// Adds begin_probe, end_probe, probe_delay, probe_speed, probe_speed_up,
// probe_node, network_check and get_exit_info.
void register_probing_commands(host::CommandTable& table);

// Registers the managed ProbeRegistry and ProbeWorkers, and raises the
// descriptor limit for the probe listeners.
void manage_probing(host::AppBuilder& builder);

// The exit step: no session starts any more, a running one is stopped, and
// the probing work is joined. Either may be null.
void shutdown_probing(ProbeRegistry* probes, ProbeWorkers* workers);

}  // namespace qm::probing
