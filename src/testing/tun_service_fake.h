#pragma once

// An in-process TUN service for tests, behind the same seam as the real
// channel. It keeps the state the callers read (session, running, ready
// after N heartbeats, blocking, protection flags, queued log lines), answers
// each action the way the service does, records every request, and can be
// scripted to fail: unreachable, a transport error for the next request of
// an action, or a reply carrying "error".
//
// Hosting: `on_start`/`on_stop` let a test run a real process for the
// session (the stand-in core), so a hosted connect serves for real.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "tun_client/tun_service.h"

namespace qm {

class FakeTunService final : public TunServiceClient {
 public:
  struct State {
    std::optional<std::string> session;
    bool running = false;
    bool blocking = false;
    bool protection_requested = false;
    std::optional<std::string> protection_error;
    unsigned heartbeats = 0;
    unsigned ready_after_heartbeats = 1;
    std::vector<std::string> pending_logs;
  };

  explicit FakeTunService(TunKey key) : key_(key) {}

  Result<TunResponse> request(const TunKey& key, const TunAction& action, const TunTimeouts& timeouts) override;

  // Every later request answers "native.tunServiceNotRunning" while set.
  void set_unreachable(bool unreachable);
  // The next request of `kind` fails at the transport with `text`.
  void fail_next(TunActionKind kind, std::string text);
  // The next request of `kind` gets a reply whose "error" is `text`.
  void reply_error_next(TunActionKind kind, std::string text);
  // Runs inside "start" and "stop" (without the fake's lock); a failed start
  // hook fails the request with its text and leaves nothing running.
  void on_start(std::function<Status(const std::string& session, const Json& config)> hook);
  void on_stop(std::function<void(const std::string& session)> hook);

  State state() const;
  void update(const std::function<void(State&)>& change);
  // The action names received, in order.
  std::vector<std::string> actions() const;

 private:
  TunResponse reply_for(const TunAction& action);

  TunKey key_;
  mutable std::mutex mutex_;
  State state_;
  bool unreachable_ = false;
  std::map<TunActionKind, std::deque<std::string>> transport_errors_;
  std::map<TunActionKind, std::deque<std::string>> reply_errors_;
  std::vector<std::string> actions_;
  std::function<Status(const std::string&, const Json&)> on_start_;
  std::function<void(const std::string&)> on_stop_;
};

}  // namespace qm
