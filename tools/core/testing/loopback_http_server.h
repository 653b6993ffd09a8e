#pragma once

// A small HTTP/1.1 origin server on 127.0.0.1 for proxy tests, one thread per
// connection, keep-alive. Routes:
//   GET /hello      "hello from loopback"
//   GET /bytes/N    N bytes of 'a' with Content-Length
//   GET /drip       1 KiB every 20 ms of a body announced as 1 GB, until the
//                   client leaves, the server stops, or 60 s have passed
//   anything else   404
// Connections accepted are counted, so a test can tell that nothing came.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::core::testing {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Bytes sent in /drip answers so far.
  std::uint64_t dripped() const { return dripped_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> dripped_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
};

}  // namespace qm::core::testing
