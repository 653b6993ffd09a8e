#pragma once

// Probe sessions: a temporary second proxy core, started beside whatever
// connection runs, that exposes each node to be measured as a mixed
// HTTP/SOCKS proxy of its own on 127.0.0.1. Delay probes, speed tests and
// the availability checks send their requests through
// "http://127.0.0.1:<port>" of a node, so each measurement leaves through
// exactly that node.
//
// At most one session runs per registry (the application has one registry,
// managed state). The registry's lock guards its slot; begin holds it for
// its whole run (ports, file, core start and up to 10 s of readiness wait),
// every other holder only for a lookup or a swap of the slot.
//
// The core runs with its configuration in a private 0600 file (it holds
// node credentials), output discarded, and tied to the thread that started
// it, so it never outlives the client even when the client crashes. Ending
// a session (end, or shutdown at exit) requests its stop token first, which
// aborts requests registered on it, then kills and reaps the core; the
// record (and its file) goes with the last handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/child_process.h"
#include "platform/tcp.h"
#include "probing/probe_config.h"
#include "sidecar/sidecar_runner.h"

namespace qm::probing {

inline constexpr std::chrono::milliseconds kProbeStartLimit{10'000};
inline constexpr std::chrono::milliseconds kProbeReadyConnect{50};
inline constexpr std::chrono::milliseconds kProbeReadyPause{20};
// Starts tried with fresh ports when another program took a drawn one.
inline constexpr int kProbeStartAttempts = 3;

// How the probe core is started; the defaults are the sidecar beside our
// executable with our environment.
struct ProbeCoreLaunch {
  std::optional<std::filesystem::path> core;  // unset: locate "velmora-core"
  std::optional<std::vector<std::string>> environment;
  std::chrono::milliseconds start_limit = kProbeStartLimit;
};

class ProbeSession {
 public:
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;
  // Kills and reaps the core once more (harmless when it has ended); the
  // configuration file is removed.
  ~ProbeSession();

  const std::string& id() const { return id_; }
  // Set once the session is ended; never reset. Long-running holders read it
  // between steps.
  bool stopped() const { return stop_.stop_requested(); }
  // Requested when the session ends, before the core is killed: a
  // std::stop_callback on it can abort a request in flight.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // The inbound port of a node (the last occurrence of a tag given twice).
  std::optional<std::uint16_t> port(std::string_view tag) const;
  // The length of the node's detour chain, 1 for a tag not in the session.
  std::uint32_t hops(std::string_view tag) const;
  const std::filesystem::path& config_path() const { return config_file_.path(); }
  platform::ProcessId core_pid() const { return core_pid_; }

 private:
  friend class ProbeRegistry;
  ProbeSession(std::string id, SidecarInput config_file, std::map<std::string, std::uint16_t, std::less<>> ports,
               std::map<std::string, std::uint32_t, std::less<>> hops,
               std::unique_ptr<platform::ChildProcess> core);
  // Sets `stopped`, then kills and reaps the core.
  void stop_and_kill();
  void kill_core();

  std::string id_;
  SidecarInput config_file_;
  std::map<std::string, std::uint16_t, std::less<>> ports_;
  std::map<std::string, std::uint32_t, std::less<>> hops_;
  std::mutex core_mutex_;
  std::unique_ptr<platform::ChildProcess> core_;
  platform::ProcessId core_pid_ = 0;
  std::stop_source stop_;
};

// A node of a running session: the handle keeps the record (not its core)
// alive.
struct ProbeNode {
  std::shared_ptr<ProbeSession> session;
  std::uint16_t port = 0;
  // "http://127.0.0.1:<port>".
  std::string proxy_url() const;
};

// A counted slot of a bounded kind of measurement, given back when dropped.
class ProbeSlot {
 public:
  ProbeSlot(ProbeSlot&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  ProbeSlot& operator=(ProbeSlot&&) = delete;
  ProbeSlot(const ProbeSlot&) = delete;
  ~ProbeSlot() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  friend class ProbeRegistry;
  explicit ProbeSlot(std::atomic<int>* counter) : counter_(counter) {}
  std::atomic<int>* counter_;
};

inline constexpr int kMaxDelayProbes = 64;
// Speed tests saturate the node and the line; more at once only measure
// each other.
inline constexpr int kMaxSpeedTests = 2;

class ProbeRegistry {
 public:
  explicit ProbeRegistry(ProbeCoreLaunch launch = {});
  ProbeRegistry(const ProbeRegistry&) = delete;
  ProbeRegistry& operator=(const ProbeRegistry&) = delete;
  ~ProbeRegistry();

  // Starts a session for `tags` (1 to 512) of the nodes in `config_text`
  // and answers its id ("0", "1", ... counting successful starts). Errors,
  // first that applies: "native.appQuitting", "native.probeStillRunning",
  // "native.probeNodeCount", "native.probeFileLimit" {limit} (the process ran
  // out of descriptors for the listeners), the system's text of a failed
  // listener, the configuration's errors (read_probe_nodes), the file's,
  // the locator's, "native.probeCoreSpawnFailed", "native.probeConfigRejected"
  // (the core ended before it listened), "native.probeCoreStartTimeout".
  // A failed start leaves nothing behind. Blocks.
  Result<std::string> begin(std::string_view config_text, const std::vector<std::string>& tags);

  // Ends the running session when its id is `id`; otherwise nothing.
  void end(std::string_view id);

  // The running session's node. Errors: "native.probeEnded" (no session or
  // another id), "native.probeStopped", "native.probeNodeNotFound".
  Result<ProbeNode> lookup(std::string_view session, std::string_view tag);

  // From now on begin answers "native.appQuitting"; a running session is
  // ended, and a begin waiting for its core gives up within one poll.
  void shutdown();
  bool quitting() const { return quitting_.stop_requested(); }

  // Errors: "native.probeSlotsBusy" when kMaxDelayProbes (kMaxSpeedTests)
  // are already running; never waits.
  Result<ProbeSlot> take_delay_slot() { return take_slot(delay_slots_, kMaxDelayProbes); }
  Result<ProbeSlot> take_speed_slot() { return take_slot(speed_slots_, kMaxSpeedTests); }

 private:
  Result<ProbeSlot> take_slot(std::atomic<int>& counter, int limit);
  Status wait_ready(platform::ChildProcess& core, std::uint16_t port);
  // Writes the configuration for the drawn ports, starts the core and
  // waits until it listens.
  Result<std::shared_ptr<ProbeSession>> start_session(const ProbeNodes& nodes, const std::vector<std::string>& tags,
                                                      std::vector<platform::LoopbackReservation> reserved,
                                                      const std::filesystem::path& program);

  ProbeCoreLaunch launch_;
  std::mutex mutex_;
  std::shared_ptr<ProbeSession> slot_;
  std::stop_source quitting_;  // requested once, by shutdown
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<int> delay_slots_{0};
  std::atomic<int> speed_slots_{0};
};

}  // namespace qm::probing
