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
// label (and so to its permissions). Anything else first, an unknown token,
// or a first frame over kMaxTokenFrameBytes closes the connection. Tokens
// live only in memory. A request with two Host fields answers 400.
//
// After the token, every frame with a readable id is answered once (App::
// handle_frame); a frame without one closes the connection with the reason
// kNoIdCloseReason, so that the page's waiting calls settle. Each
// connection is a page of its window (events.h): its listens are its own
// and end when it closes.
//
// Frames over kInlineFrameBytes are read (parsed and checked) on the
// blocking pool, one such frame of all connections at a time, while their
// connection waits: tens of megabytes of values take seconds to read, and
// on the one I/O thread they would hold every other page's calls as long.
// Their arguments are freed off that thread too (invoke.h), and they hold
// at most one value per kLargeFrameBytesPerValue bytes, or
// kLargeFrameMinValues values whatever their size (more: the call is
// answered "native.frameTooLarge"). A connection's frames stay in order.
//
// Until it has shown a valid token a connection is held within the limits
// of BridgeLimits (bridge_admission.h): anyone on the machine may connect,
// and idle connections must not take the descriptors the client needs.
// When the process is down to its descriptor reserve, that is logged as
// such (once, and once when it is free again).
//
// The accept loop pauses after a failed accept (AcceptBackoff) and logs
// only the first failure of a run and the recovery: out of descriptors, a
// retry at once fails at once.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/bridge_admission.h"
#include "host/bridge_token.h"
#include "host/events.h"
#include "host/invoke.h"

namespace qm::host {

class App;

class BridgeServer {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port) and starts accepting on
  // the app's runtime.
  static Result<std::unique_ptr<BridgeServer>> start(App& app, std::uint16_t port, BridgeLimits limits = {});
  ~BridgeServer();

  std::uint16_t port() const;
  // A new token for the window labelled `label`; replaces an earlier one.
  std::string issue_token(const std::string& label);
  // Sends a frame to every connection of that window; never blocks.
  void send_to_window(const std::string& label, const std::string& frame);
  // Sends a frame to the one connection that is the page `page` of that
  // window (its events.h PageId), if it is still there; never blocks.
  void send_to_page(const std::string& label, PageId page, std::string frame);
  // Whether a page of that window is attached right now. Safe from any thread.
  bool has_connection(const std::string& label) const;
  // Closes the listener and every connection.
  void stop();

  struct Impl;

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Limits of the bridge: the first frame (the token's), one request frame,
// and the bytes queued for a slow reader before the connection is dropped.
inline constexpr std::size_t kMaxTokenFrameBytes = 1024;
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;
static_assert(kLargeFrameMinValues <= kMaxFrameBytes / kLargeFrameBytesPerValue / 2,
              "the floor of a large frame's values stays within what the largest frame may hold");
inline constexpr std::size_t kMaxQueuedBytes = 256u << 20;
// Frames larger than this are read off the I/O thread.
inline constexpr std::size_t kInlineFrameBytes = kLargeFrameBytes;

inline constexpr const char* kNoIdCloseReason = "frame without a readable id";

// The pause before the next accept after failures: 10 ms doubling up to
// 1 s; a successful accept starts again from the bottom.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kLongest{1000};

  std::chrono::milliseconds next() {
    std::chrono::milliseconds pause = kFirst * (1 << std::min(failures_, 7u));
    ++failures_;
    return std::min(pause, kLongest);
  }
  void reset() { failures_ = 0; }
  unsigned failures() const { return failures_; }

 private:
  unsigned failures_ = 0;
};

}  // namespace qm::host
