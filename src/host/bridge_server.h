#pragma once

// The loopback transport: an HTTP server on 127.0.0.1 that serves the
// embedded pages and carries the bridge protocol over a WebSocket at /ipc.
// It is how a browser becomes a window in headless runs, and how test
// programs drive a real client.
//
// Who may talk to it: requests must name this server in Host
// ("127.0.0.1:PORT"); a request carrying an Origin must come from the same
// origin, and the WebSocket must. The first WebSocket frame is
// {"token": "<64 hex>"}: each window has its own random token, bound to its
// label (and so to its permissions). Anything else first, or an unknown
// token, closes the connection. Tokens live only in memory.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace qm::host {

class App;

class BridgeServer {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port) and starts accepting on
  // the app's runtime.
  static Result<std::unique_ptr<BridgeServer>> start(App& app, std::uint16_t port);
  ~BridgeServer();

  std::uint16_t port() const;
  // A new token for the window labelled `label`; replaces an earlier one.
  std::string issue_token(const std::string& label);
  void revoke_tokens(const std::string& label);
  // Sends a frame to every connection of that window; never blocks.
  void send_to_window(const std::string& label, const std::string& frame);
  // Whether a page of that window is attached right now. Safe from any thread.
  bool has_connection(const std::string& label) const;
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Limits of the bridge: one request frame, and the bytes queued for a slow
// reader before the connection is dropped.
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;
inline constexpr std::size_t kMaxQueuedBytes = 256u << 20;

}  // namespace qm::host
