#pragma once

// What the stand-in TUN service answers to each action, over the core it
// hosts as a child process (CoreHost). One session at a time: "start" while
// another session's core runs answers "native.tunSessionExists"; a session
// reports ready once the configured delay has passed after its start; the
// traffic guard ("blocking", "protection_requested") follows the actions as
// the client expects (kill switch, arm, protect_switch, finish_switch,
// release); "heartbeat" drains the log lines gathered since the last one.
//
// Thread rules: one ServiceState per process, used under its own lock by the
// connection threads.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tun_protocol/protocol.h"

namespace qm::standin {

using Clock = std::chrono::steady_clock;

// The hosted core.
class CoreHost {
 public:
  virtual ~CoreHost() = default;
  // Starts the core with `config`. Errors: the text to answer as "error".
  virtual Status start(const Json& config) = 0;
  // Ends the core and waits for it; nothing when none runs.
  virtual void stop() = 0;
  // The exit status text once the core has ended by itself, else nothing.
  virtual std::optional<std::string> exited() = 0;
  // Output lines of the core since the last call.
  virtual std::vector<std::string> drain_output() = 0;
};

class ServiceState {
 public:
  explicit ServiceState(std::unique_ptr<CoreHost> host) : host_(std::move(host)) {}

  // The reply to `request` (without the digests, which the server adds).
  TunResponse handle(const TunRequest& request, std::chrono::milliseconds ready_delay,
                     const std::optional<std::string>& protection_error, Clock::time_point now);

  // A line for the next heartbeat (the service's own messages).
  void log(std::string line);
  // Ends a hosted core (service shutdown).
  void shutdown();

 private:
  bool running_locked();
  void stop_locked();
  TunResponse reply_locked(const TunRequest& request, std::chrono::milliseconds ready_delay, Clock::time_point now);

  std::mutex mutex_;
  std::unique_ptr<CoreHost> host_;
  std::optional<std::string> session_;
  Clock::time_point started_{};
  bool blocking_ = false;
  bool protection_requested_ = false;
  std::deque<std::string> logs_;
};

}  // namespace qm::standin
