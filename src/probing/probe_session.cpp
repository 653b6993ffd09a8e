#include "probing/probe_session.h"

#include <cerrno>
#include <thread>

#include "base/message_keys.h"
#include "base/messages.h"
#include "net/local_proxy_url.h"
#include "platform/fd_limit.h"
#include "platform/port_owners.h"
#include "platform/tcp.h"
#include "probing/probe_config.h"
#include "sidecar/sidecar_locator.h"

namespace qm::probing {

namespace {

using Clock = std::chrono::steady_clock;

// One listener per tag, held until the configuration is written, so no two
// tags (and no other program) get the same port meanwhile. The ports are
// free again only when these close, just before the core starts; another
// program could take one in that moment, which the core then reports by
// failing to start.
Result<std::vector<platform::LoopbackReservation>> reserve_ports(std::size_t count) {
  std::vector<platform::LoopbackReservation> held;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto reserved = platform::reserve_loopback_port();
    if (!reserved) {
      int error = reserved.error().error;
      if (error == EMFILE || error == ENFILE) {
        return fail_with(keys::kProbeFileLimit, {{"limit", Json(platform::open_file_limit())}},
                         "listener " + std::to_string(i) + " of " + std::to_string(count));
      }
      return fail(system_error(error, keys::kProbeCoreSpawnFailed, "reserve a probe port"));
    }
    held.push_back(std::move(*reserved));
  }
  return held;
}

}  // namespace

ProbeSession::ProbeSession(std::string id, SidecarInput config_file,
                           std::map<std::string, std::uint16_t, std::less<>> ports,
                           std::map<std::string, std::uint32_t, std::less<>> hops,
                           std::unique_ptr<platform::ChildProcess> core)
    : id_(std::move(id)), config_file_(std::move(config_file)), ports_(std::move(ports)), hops_(std::move(hops)),
      core_(std::move(core)), core_pid_(core_ ? core_->pid() : 0) {}

ProbeSession::~ProbeSession() { kill_core(); }

std::optional<std::uint16_t> ProbeSession::port(std::string_view tag) const {
  auto it = ports_.find(tag);
  if (it == ports_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t ProbeSession::hops(std::string_view tag) const {
  auto it = hops_.find(tag);
  return it == hops_.end() ? 1 : it->second;
}

void ProbeSession::kill_core() {
  std::lock_guard lock(core_mutex_);
  if (!core_) return;
  // Errors mean the core has ended already, which is what we want.
  (void)core_->kill();
  (void)core_->wait();
}

void ProbeSession::stop_and_kill() {
  stop_.request_stop();
  kill_core();
}

std::string ProbeNode::proxy_url() const { return local_proxy_url(port); }

ProbeRegistry::ProbeRegistry(ProbeCoreLaunch launch) : launch_(std::move(launch)) {}

ProbeRegistry::~ProbeRegistry() { shutdown(); }

Result<ProbeSlot> ProbeRegistry::take_slot(std::atomic<int>& counter, int limit) {
  if (counter.fetch_add(1) >= limit) {
    counter.fetch_sub(1);
    return fail(keys::kProbeSlotsBusy);
  }
  return ProbeSlot(&counter);
}

namespace {

bool listened_by(platform::ProcessId pid, std::uint16_t port) {
  for (const platform::PortListener& listener : platform::list_port_owners(port, "127.0.0.1")) {
    if (listener.pid == pid) return true;
  }
  return false;
}

// True when some other program now listens on one of the ports drawn for
// a core that has just ended.
bool any_port_taken(const std::vector<std::uint16_t>& ports) {
  for (std::uint16_t port : ports) {
    if (!platform::list_port_owners(port, "127.0.0.1").empty()) return true;
  }
  return false;
}

}  // namespace

Status ProbeRegistry::wait_ready(platform::ChildProcess& core, std::uint16_t port) {
  const auto deadline = Clock::now() + launch_.start_limit;
  for (;;) {
    if (quitting_.stop_requested()) return fail(keys::kAppQuitting);
    Result<std::optional<platform::ExitStatus>> ended = core.try_wait();
    if (!ended) return fail(Error{ended.error().key, "probe core state", ended.error().values});
    if (*ended) return fail(keys::kProbeConfigRejected, "the probe core ended before it listened");
    Result<bool> accepted = platform::tcp_accepts({"127.0.0.1", port}, kProbeReadyConnect);
    // A port drawn for the core can be taken by another program before the
    // core binds it; only the core's own listener means it is ready (the
    // core itself then fails to bind and ends, which the next round sees).
    if (accepted && *accepted && listened_by(core.pid(), port)) return {};
    if (Clock::now() >= deadline) return fail(keys::kProbeCoreStartTimeout);
    std::this_thread::sleep_for(kProbeReadyPause);
  }
}

Result<std::string> ProbeRegistry::begin(std::string_view config_text, const std::vector<std::string>& tags) {
  if (quitting_.stop_requested()) return fail(keys::kAppQuitting);
  std::lock_guard lock(mutex_);
  if (slot_) return fail(keys::kProbeStillRunning);
  if (tags.empty() || tags.size() > kMaxProbeTags) return fail(keys::kProbeNodeCount);

  ASSIGN_OR_RETURN(ProbeNodes nodes, read_probe_nodes(config_text, tags));
  std::filesystem::path program;
  if (launch_.core) {
    program = *launch_.core;
  } else {
    ASSIGN_OR_RETURN(program, locate_sidecar(kCoreSidecarName));
  }

  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(std::vector<platform::LoopbackReservation> reserved, reserve_ports(tags.size()));
    std::vector<std::uint16_t> ports;
    for (const platform::LoopbackReservation& r : reserved) ports.push_back(r.port);
    Result<std::shared_ptr<ProbeSession>> started = start_session(nodes, tags, std::move(reserved), program);
    if (started) {
      slot_ = std::move(*started);
      return slot_->id();
    }
    // Another program taking one of the drawn ports in the moment between
    // our release and the core's bind makes the core end early; that is
    // no fault of the nodes, so fresh ports get another go.
    bool port_taken = started.error().key == keys::kProbeConfigRejected && any_port_taken(ports);
    if (!port_taken || attempt == kProbeStartAttempts) return fail(started.error());
  }
}

Result<std::shared_ptr<ProbeSession>> ProbeRegistry::start_session(
    const ProbeNodes& nodes, const std::vector<std::string>& tags,
    std::vector<platform::LoopbackReservation> reserved, const std::filesystem::path& program) {
  std::vector<std::uint16_t> ports;
  std::map<std::string, std::uint16_t, std::less<>> port_of;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    ports.push_back(reserved[i].port);
    port_of[tags[i]] = reserved[i].port;
  }
  Json config = build_probe_config(nodes, tags, ports);
  std::map<std::string, std::uint32_t, std::less<>> hops;
  for (const std::string& tag : tags) hops[tag] = detour_chain_length(config["outbounds"], tag);
  ASSIGN_OR_RETURN(SidecarInput file, SidecarInput::create(dump_json(config)));
  reserved.clear();  // the ports are the core's to take from here on

  platform::PipedLaunch start{program, {program.string(), "run", "-c", file.path().string()}, launch_.environment,
                              /*discard_output=*/true, /*die_with_parent=*/true};
  Result<std::unique_ptr<platform::ChildProcess>> core = platform::ChildProcess::spawn(start);
  if (!core) return fail(keys::kProbeCoreSpawnFailed, core.error().describe());
  if (Status ready = wait_ready(**core, ports.back()); !ready) {
    (void)(*core)->kill();
    (void)(*core)->wait();
    return fail(ready.error());
  }
  std::string id = std::to_string(counter_.fetch_add(1));
  return std::shared_ptr<ProbeSession>(
      new ProbeSession(id, std::move(file), std::move(port_of), std::move(hops), std::move(*core)));
}

void ProbeRegistry::end(std::string_view id) {
  std::shared_ptr<ProbeSession> session;
  {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id() != id) return;
    session = std::move(slot_);
  }
  session->stop_and_kill();
}

Result<ProbeNode> ProbeRegistry::lookup(std::string_view session_id, std::string_view tag) {
  std::shared_ptr<ProbeSession> session;
  {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->id() != session_id) return fail(keys::kProbeEnded);
    session = slot_;
  }
  if (session->stopped()) return fail(keys::kProbeStopped);
  std::optional<std::uint16_t> port = session->port(tag);
  if (!port) return fail(keys::kProbeNodeNotFound);
  return ProbeNode{std::move(session), *port};
}

void ProbeRegistry::shutdown() {
  quitting_.request_stop();
  std::shared_ptr<ProbeSession> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(slot_);
  }
  if (session) session->stop_and_kill();
}

}  // namespace qm::probing
