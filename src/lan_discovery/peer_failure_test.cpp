#include "lan_http/peer_failure.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "base/message_keys.h"
#include "lan_discovery/scan.h"
#include "testing/loopback.h"

namespace qm::lan {
namespace {

namespace asio = boost::asio;

TEST(PeerFailure, ATransportErrorIsJudgedByTheStepItEndedIn) {
  using enum PeerStep;
  struct Case {
    PeerStep step;
    boost::system::error_code ec;
    PeerFailure failure;
  };
  const Case cases[] = {
      {kConnect, asio::error::connection_refused, PeerFailure::kUnreachable},
      {kConnect, asio::error::host_unreachable, PeerFailure::kUnreachable},
      {kConnect, asio::error::network_unreachable, PeerFailure::kUnreachable},
      {kConnect, boost::beast::error::timeout, PeerFailure::kTimedOut},
      {kConnect, asio::error::timed_out, PeerFailure::kTimedOut},
      // A peer that resets the handshake refused our TLS, not the address.
      {kHandshake, asio::error::connection_reset, PeerFailure::kSecureChannel},
      {kHandshake, asio::ssl::error::stream_truncated, PeerFailure::kSecureChannel},
      {kHandshake, boost::beast::error::timeout, PeerFailure::kTimedOut},
      {kExchange, asio::error::connection_reset, PeerFailure::kConnectionLost},
      {kExchange, asio::error::eof, PeerFailure::kConnectionLost},
      {kExchange, asio::error::broken_pipe, PeerFailure::kConnectionLost},
      {kExchange, boost::beast::http::error::end_of_stream, PeerFailure::kConnectionLost},
      {kExchange, boost::beast::error::timeout, PeerFailure::kTimedOut},
      {kExchange, boost::beast::http::error::body_limit, PeerFailure::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport_failure(c.step, c.ec), c.failure) << static_cast<int>(c.step) << " " << c.ec.message();
  }
}

// One connection on a loopback listener, given `reply` after the first
// bytes arrive, then closed. Every wait is bounded.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string reply)
      : thread_([this, reply = std::move(reply)] {
          pollfd waiting{listener_.fd(), POLLIN, 0};
          if (::poll(&waiting, 1, 10'000) != 1) return;
          int fd = ::accept(listener_.fd(), nullptr, nullptr);
          if (fd < 0) return;
          timeval limit{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          char head[4096];
          if (::recv(fd, head, sizeof head, 0) > 0 && !reply.empty()) {
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          }
          ::close(fd);
        }) {}
  std::uint16_t port() const { return listener_.port(); }

 private:
  test::Listener listener_;
  std::jthread thread_;
};

Error probe(std::uint16_t port, bool tls) {
  ProbeContext context;
  context.tls = tls;
  context.timings.peer_connect = std::chrono::milliseconds(2000);
  context.timings.probe_deadline = std::chrono::milliseconds(800);
  asio::io_context io;
  auto answer = asio::co_spawn(io, ask_device_info(Endpoint{"127.0.0.1", port}, context), asio::use_future);
  io.run();
  LanResult<ProbeAnswer> result = answer.get();
  if (result) return Error{"answered"};
  return to_error(result.error());
}

// What the user reads when a device added by address cannot be asked: the
// failure itself, while the log keeps the service's own line.
TEST(PeerFailure, AnAddressThatCannotBeAskedSaysWhatHappened) {
  {
    // Nothing listens there.
    Error error = probe(test::free_port(), true);
    EXPECT_EQ(error.key, keys::kLanUnreachable);
    EXPECT_TRUE(error.detail.starts_with("HTTP request error: ")) << error.detail;
  }
  {
    // A program accepts the connection and never speaks.
    test::Listener silent;
    Error error = probe(silent.port(), true);
    EXPECT_EQ(error.key, keys::kLanTimedOut);
    EXPECT_TRUE(error.detail.starts_with("HTTP request error: ")) << error.detail;
  }
  {
    // A plain HTTP server where TLS is expected.
    OneShotPeer plain("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Error error = probe(plain.port(), true);
    EXPECT_EQ(error.key, keys::kLanSecureChannelFailed);
  }
  {
    // Another service that answers, with an error status.
    OneShotPeer other("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Error error = probe(other.port(), false);
    EXPECT_EQ(error.key, keys::kLanPeerStatus);
    EXPECT_EQ(error.text(), R"({"key":"native.lanPeerStatus","values":{"status":404}})");
    EXPECT_EQ(error.detail, "HTTP request error: status 404");
  }
  {
    // A receiver that declines: the user reads that the device refused.
    OneShotPeer declining("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Error error = probe(declining.port(), false);
    EXPECT_EQ(error.key, keys::kLanRejected);
    EXPECT_EQ(error.detail, "HTTP request error: status 403");
  }
  {
    // A peer that hangs up without an answer.
    OneShotPeer gone("");
    Error error = probe(gone.port(), false);
    EXPECT_EQ(error.key, keys::kLanConnectionLost);
  }
}

}  // namespace
}  // namespace qm::lan
