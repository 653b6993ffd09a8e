#pragma once

// The probing commands and what they run on.
//
// Delay probes and speed tests run on a pool of their own, large enough for
// kMaxDelayProbes and kMaxSpeedTests at once, so 64 probes of up to 60 s
// neither queue behind each other (which would skew their times) nor tie
// up the runtime's blocking pool. The other commands run on the blocking
// pool. At exit, shutdown_probing stops the session (aborting its
// requests), aborts network and exit checks, and joins the pool, all before
// the runtime goes away.

#include <memory>
#include <stop_token>

#include <boost/asio/thread_pool.hpp>

#include "host/app.h"
#include "host/command_table.h"
#include "platform/host_lookup.h"
#include "probing/probe_session.h"

namespace qm::probing {

// Managed state of the probing commands besides the ProbeRegistry.
class ProbeWorkers {
 public:
  ProbeWorkers();
  ~ProbeWorkers();
  ProbeWorkers(const ProbeWorkers&) = delete;
  ProbeWorkers& operator=(const ProbeWorkers&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  platform::HostLookupPool& lookups() { return lookups_; }
  // Requested at exit: network and exit checks abort their requests.
  std::stop_token exiting() const { return exiting_.get_token(); }
  // Aborts what listens to exiting() and joins the pool. Idempotent.
  void shutdown();

 private:
  std::stop_source exiting_;
  boost::asio::thread_pool pool_;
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
