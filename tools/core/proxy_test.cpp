// The mixed inbound of the built program, driven over loopback with curl and
// raw sockets against a loopback origin server.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/core_fixture.h"
#include "testing/curl_calls.h"
#include "testing/loopback_http_server.h"

namespace qm::core::testing {
namespace {

// One proxied fetch: `socks` picks the proxy URL, `tunnel` asks curl for a CONNECT, and `host`
// goes into the target URL next to the port of the server started by the test.
struct ReachCase {
  const char* name;
  bool socks;
  bool tunnel;
  const char* host;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const ReachCase& c, std::ostream* out) { *out << c.name; }

class ReachTest : public ::testing::TestWithParam<ReachCase> {};

// The server is declared before the core, so it is destroyed after it and outlives any connection
// the core still holds. The body shows that the loopback server itself answered, and the core must
// end with status 0 when stopped.
TEST_P(ReachTest, CurlThroughTheMixedPortReachesTheLoopbackServer) {
  LoopbackHttpServer server;
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  const ReachCase& c = GetParam();
  CurlRequest request;
  request.url = std::string("http://") + c.host + ":" + std::to_string(server.port()) + "/hello";
  request.proxy = c.socks ? core.socks_url() : core.proxy_url();
  request.tunnel = c.tunnel;
  CurlAnswer answer = curl_perform(request);
  EXPECT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello from loopback");
  EXPECT_EQ(core.process->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReachTest,
                         ::testing::Values(ReachCase{"HttpAbsoluteForm", false, false, "127.0.0.1"},
                                           ReachCase{"HttpConnect", false, true, "localhost"},
                                           ReachCase{"Socks5Address", true, false, "127.0.0.1"},
                                           ReachCase{"Socks5Name", true, false, "localhost"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Reads until `text` holds `count` occurrences of `marker`, or 5 s pass.
std::string read_until_count(int fd, std::string_view marker, int count) {
  std::string text;
  char chunk[4096];
  // Counts over the whole text after each read, so a marker split between two reads is still
  // found. The search resumes one byte after a match, so overlapping matches count too: six "a"
  // hold "aaaaa" twice.
  auto found = [&] {
    int n = 0;
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
    return n;
  };
  while (found() < count) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A closed connection, an error or a socket timeout ends the loop; the caller gets what has
    // arrived so far, and its own checks fail with that text.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// Both requests go out in one write, before any answer is read, so the proxy finds the second one
// already waiting behind the first.
TEST(ProxyTest, AbsoluteFormRequestsShareOneKeptAliveConnection) {
  LoopbackHttpServer server;
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  int fd = connect_loopback(core.proxy_port, 5s);
  ASSERT_GE(fd, 0);
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  std::string requests = "GET " + origin + "/hello HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n" +
                         "GET " + origin + "/bytes/5 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  // The second status line can arrive ahead of its body, so another read waits for the five bytes
  // of that body, and the two parts are joined before the checks.
  std::string answers = read_until_count(fd, "HTTP/1.1 200", 2);
  std::string tail = read_until_count(fd, "aaaaa", 1);
  ::close(fd);
  answers += tail;
  EXPECT_NE(answers.find("hello from loopback"), std::string::npos) << answers;
  EXPECT_NE(answers.find("aaaaa"), std::string::npos) << answers;
  EXPECT_EQ(server.connections(), 1) << "both requests should reuse one server connection";
}

// An origin that answers one request per connection with a keep-alive
// answer, then closes: the proxy's kept upstream goes stale under it.
class OneShotServer {
 public:
  // The listening socket exists and port_ is filled before the thread starts, so port() is valid
  // as soon as the constructor returns.
  OneShotServer() {
    fd_ = listen_loopback(4, port_);
    thread_ = std::thread([this] {
      // Ends after two connections, or once 5 s pass without a new one, so a proxy that fails to
      // reconnect cannot keep the destructor waiting for good.
      for (int served = 0; served < 2;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        int client = ::accept(fd_, nullptr, nullptr);
        std::string head = read_until_count(client, "\r\n\r\n", 1);
        // HTTP/1.1 with a Content-Length and no "Connection: close" tells the proxy that the
        // connection may be kept, which the close right after it contradicts.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
        ++served;
        // Published after the close: whoever reads the new count knows that this connection has
        // already been closed on the server's side.
        accepted_ = served;
      }
    });
  }
  ~OneShotServer() {
    // Joined before the descriptor is closed, because the thread still polls and accepts on it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Both requests use the same client connection. The second one finds the kept upstream connection
// dead, and the proxy must open a new one instead of passing the failure on to the client.
TEST(ProxyTest, KeptUpstreamClosedByTheServerIsOpenedAgain) {
  OneShotServer server;
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  int fd = connect_loopback(core.proxy_port, 5s);
  ASSERT_GE(fd, 0);
  std::string request = "GET http://127.0.0.1:" + std::to_string(server.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answers;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The marker spans the blank line and the body, so the answer is complete when the read
    // returns.
    std::string answer = read_until_count(fd, "\r\n\r\nok", 1);
    answers += answer;
    // The server has closed this connection (on loopback the end reaches the
    // proxy's socket within the close) before the next request goes out.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.accepted() < i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server.accepted(), i + 1);
  }
  ::close(fd);
  // A 502 here would mean that the stale connection reached the client as an error. The next check
  // looks for a second body, starting two characters after the first "ok"; the upper-case "OK" of
  // the status line does not match.
  EXPECT_EQ(answers.find("502"), std::string::npos) << answers;
  EXPECT_NE(answers.find("ok", answers.find("ok") + 2), std::string::npos) << answers;
  EXPECT_EQ(server.accepted(), 2);
}

// A client that stops reading a tunnel mid-transfer and hangs up: the
// relay's write into its socket fails, and the core carries on serving.
TEST(ProxyTest, AClientThatHangsUpMidTransferLeavesTheCoreRunning) {
  std::uint16_t source_port = 0;
  int source = listen_loopback(4, source_port);
  std::jthread streamer([source] {
    // Gives up after 10 s without a connection, so the join below returns even when the CONNECT
    // never arrives.
    pollfd p{source, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return;
    int peer = ::accept(source, nullptr, nullptr);
    // Small paced pieces, so the client has read everything when it hangs
    // up (a clean close, not a reset) and the relay's next writes meet a
    // socket that is gone.
    std::string chunk(4'096, 'x');
    // At most 500 pieces of 4096 bytes, 10 ms apart: about 2 MB over some 5 s, long enough to be
    // still running when the client hangs up. A failed send ends it early, once the core has
    // closed its side.
    for (int i = 0; i < 500 && ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ::close(peer);
  });
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  int fd = connect_loopback(core.proxy_port, 5s);
  ASSERT_GE(fd, 0);
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(source_port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
  std::string head = read_until_count(fd, "\r\n\r\n", 1);
  EXPECT_NE(head.find(" 200 "), std::string::npos) << head;
  char piece[4096];
  // At least one byte of the stream must have come through the tunnel, so that the hang-up falls
  // into a running transfer.
  EXPECT_GT(::recv(fd, piece, sizeof piece, 0), 0);
  ::close(fd);
  // Returns when the sending has ended, so the checks below look at the core after its relay has
  // had the closed client to deal with.
  streamer.join();
  ::close(source);
  // A false result means that the process was still alive after 200 ms; the port check then shows
  // that it also still accepts clients.
  EXPECT_FALSE(core.process->wait_exit(200ms)) << "the core ended: " << core.process->stderr_text();
  EXPECT_TRUE(port_accepts(core.proxy_port));
}

// `proxy_kind` decides how curl talks to the proxy and also where the test looks for the refusal.
struct RefusalCase {
  const char* name;
  const char* proxy_kind;  // "http", "connect", "socks"
  const char* url;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The target is not on loopback: the answer is a refusal, and the outbound
// (an HTTP upstream that is our counting loopback server) never sees a
// connection, so nothing was even attempted.
TEST_P(RefusalTest, NonLoopbackTargetIsRefusedWithoutAnyConnection) {
  LoopbackHttpServer upstream;
  // The callback changes the configuration before the core starts. With the counting server as the
  // final outbound, a target that slipped past the loopback check would show up in its connection
  // count.
  RunningCore core([&](Json& config, const RunningCore&) {
    config["outbounds"].push_back(
        {{"type", "http"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", upstream.port()}});
    config["route"]["final"] = "up";
  });
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  const RefusalCase& c = GetParam();
  std::string kind = c.proxy_kind;
  CurlRequest request;
  request.url = c.url;
  // "http" and "connect" share the proxy URL; the tunnel flag on the next line is what separates
  // them.
  request.proxy = kind == "socks" ? core.socks_url() : core.proxy_url();
  request.tunnel = kind == "connect";
  request.timeout_ms = 8000;
  CurlAnswer answer = curl_perform(request);
  // The refusal shows in a different place for each kind: as an ordinary 502 answer with a
  // readable body, as the status of the CONNECT itself, which curl reports apart from the origin's
  // status, or as a SOCKS reply code behind curl's proxy error.
  if (kind == "http") {
    EXPECT_EQ(answer.status, 502);
    EXPECT_NE(answer.body.find("only loopback"), std::string::npos) << answer.body;
  } else if (kind == "connect") {
    EXPECT_EQ(answer.connect_code, 502);
  } else {
    EXPECT_EQ(answer.code, CURLE_PROXY);
    EXPECT_EQ(answer.proxy_error, CURLPX_REPLY_NOT_ALLOWED);
  }
  EXPECT_EQ(upstream.connections(), 0);
  EXPECT_NE(core.process->stderr_text().find("dial.notLoopback"), std::string::npos);
}

// Targets from the documentation range, a private range and the reserved "invalid" domain. The
// name must get the same SOCKS reply as the address does.
INSTANTIATE_TEST_SUITE_P(Targets, RefusalTest,
                         ::testing::Values(RefusalCase{"HttpTestNet", "http", "http://192.0.2.1/"},
                                           RefusalCase{"ConnectTestNet", "connect", "http://192.0.2.1:443/"},
                                           RefusalCase{"SocksTestNet", "socks", "http://192.0.2.1/"},
                                           RefusalCase{"SocksName", "socks", "http://example.invalid/"},
                                           RefusalCase{"HttpPrivateRange", "http", "http://10.1.2.3:8080/x"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Switches the selector of a running core through its controller. Each switch must be answered
// with 204 before the next fetch, or that fetch would test the old selection.
TEST(ProxyTest, SelectedBlockOutboundRefusesAndDirectServesAgain) {
  LoopbackHttpServer server;
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  CurlRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hello";
  request.proxy = core.proxy_url();
  ASSERT_EQ(controller_call(core.controller_port, kSecret, "PUT", "/proxies/select", R"({"name":"blocker"})").status,
            204);
  EXPECT_EQ(curl_perform(request).status, 502);
  ASSERT_EQ(controller_call(core.controller_port, kSecret, "PUT", "/proxies/select", R"({"name":"direct"})").status,
            204);
  EXPECT_EQ(curl_perform(request).body, "hello from loopback");
  // Two fetches were made but one connection arrived: the blocked one never reached the server.
  EXPECT_EQ(server.connections(), 1);
}

TEST(ProxyTest, RouteRuleSendsAnInboundToItsOwnOutbound) {
  LoopbackHttpServer server;
  // Chosen before the core starts, because the configuration and the later curl call both need the
  // number.
  std::uint16_t second_port = free_port();
  RunningCore core([&](Json& config, const RunningCore&) {
    config["inbounds"].push_back(
        {{"type", "mixed"}, {"tag", "probe-0"}, {"listen", "127.0.0.1"}, {"listen_port", second_port}});
    // The rule matches the inbound by its tag, so traffic from the core's usual port is not
    // affected by it.
    config["route"]["rules"] = Json::array({{{"inbound", {"probe-0"}}, {"action", "route"}, {"outbound", "blocker"}}});
  });
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  ASSERT_TRUE(wait_for_port(second_port, 5s));
  CurlRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hello";
  request.proxy = core.proxy_url();
  // The same URL is fetched through both ports, so the different results can come only from the
  // inbound.
  EXPECT_EQ(curl_perform(request).status, 200);
  request.proxy = "http://127.0.0.1:" + std::to_string(second_port);
  EXPECT_EQ(curl_perform(request).status, 502);
}

// The core documentation's ShadowTLS client: the shadowsocks outbound has no
// server and goes out through its ShadowTLS detour, here dialled in turn
// through an HTTP upstream (a second stand-in), so that the path is seen at
// both ends; a refusing ShadowTLS outbound refuses the node.
TEST(ProxyTest, ANodeGoesOutThroughItsDetourChain) {
  LoopbackHttpServer server;
  RunningCore upstream;
  ASSERT_TRUE(upstream.ready) << upstream.process->stderr_text();
  // Builds the configuration callback for either core. The inner lambda copies `refuse`, a
  // parameter that is gone once `chained` returns, but refers to `upstream`, which lives as long
  // as the test.
  auto chained = [&](bool refuse) {
    return [&upstream, refuse](Json& config, const RunningCore&) {
      Json shadow_tls = {{"type", "shadowtls"}, {"tag", "shadowtls-out"}, {"server", "127.0.0.1"},
                         {"server_port", 1080}, {"version", 3}, {"password", "asdfghjkl"},
                         {"tls", {{"enabled", true}, {"server_name", "google.com"}}}, {"detour", "up"}};
      if (refuse) shadow_tls["fake_refuse"] = true;
      // This outbound has no tag, yet the final route names "shadowsocks": the test relies on the
      // type standing in as the name. Detours are also named before the outbounds they point to
      // are appended.
      config["outbounds"].push_back({{"type", "shadowsocks"}, {"method", "2022-blake3-aes-128-gcm"},
                                     {"password", "8JOcAeolsB4dhAbmOqjHBm=="}, {"detour", "shadowtls-out"}});
      config["outbounds"].push_back(std::move(shadow_tls));
      config["outbounds"].push_back(
          {{"type", "http"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", upstream.proxy_port}});
      config["route"]["final"] = "shadowsocks";
    };
  };
  std::string where = "127.0.0.1:" + std::to_string(server.port());
  CurlRequest request;
  request.url = "http://" + where + "/hello";
  {
    RunningCore core(chained(false));
    ASSERT_TRUE(core.ready) << core.process->stderr_text();
    request.proxy = core.proxy_url();
    EXPECT_EQ(curl_perform(request).body, "hello from loopback");
    // The log lists the chain from the node outwards. The upstream's own log must name the same
    // target, which shows that the request really passed through it.
    EXPECT_NE(core.process->stderr_text().find(where + " via shadowsocks through shadowtls-out through up"),
              std::string::npos)
        << core.process->stderr_text();
    EXPECT_NE(upstream.process->stderr_text().find(where + " via direct"), std::string::npos)
        << upstream.process->stderr_text();
  }
  RunningCore refusing(chained(true));
  ASSERT_TRUE(refusing.ready) << refusing.process->stderr_text();
  request.proxy = refusing.proxy_url();
  EXPECT_EQ(curl_perform(request).status, 502);
  EXPECT_NE(refusing.process->stderr_text().find("dial.refused"), std::string::npos);
  // Counted over both cores: the first fetch made the single connection, and the refused one added
  // none.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace qm::core::testing
