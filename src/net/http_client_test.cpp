/*
 * Runs the HTTP client against a local test server that the fixture starts before a test and stops
 * after it. Tests take a prepared request from one helper, change single fields, and send it
 * through the free perform, through race, or through a Client that keeps its connection. Failures
 * are judged by their kind, flags and message key rather than by exact wording, because part of
 * the text comes from libcurl. Where a broken peer is needed, the tests aim at port 9 on loopback,
 * where a refusal is expected, or run a small listener on a thread of their own. The status phrase
 * test at the end needs no server.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <thread>
#include "base/json.h"
#include "test_server.h"
#include "testing/loopback.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm::http {
namespace {

using qm::Json;
using test::TempDir;

class HttpClient : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may use server_ without
  // checking it. TearDown still runs, which is why it checks.
  void SetUp() override {
    auto started = tools::TestEndpointsServer::start(test::test_endpoints_path(), dir_.path() / "state");
    ASSERT_TRUE(started) << started.error().describe();
    server_.emplace(std::move(*started));
  }
  // Stopping is part of the test: a server that ends with a code other than 0 fails the test that
  // used it.
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
  }
  // Needs a running server, whose CA file makes its https certificate acceptable. The ten seconds
  // are a ceiling, so a transfer that hangs fails instead of blocking the run; tests of time
  // limits set shorter ones.
  Request request(const std::string& url) const {
    Request r;
    r.url = url;
    r.ca_file = server_->ca_file().string();
    r.timeout = std::chrono::milliseconds(10'000);
    return r;
  }

  TempDir dir_;
  // Empty until SetUp succeeds. Declared after dir_ so that it is destroyed first, while its state
  // directory still exists.
  std::optional<tools::TestEndpointsServer> server_;
};

TEST_F(HttpClient, RedirectIsTheAnswerUnlessHopsAreAllowed) {
  // max_redirects keeps its default here, so the 302 itself is the answer and Location is handed
  // over as sent, without being resolved.
  Request r = request(server_->https("/redirect/1?to=/generate_204"));
  auto answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "/generate_204");

  std::vector<RedirectAttempt> seen;
  r.max_redirects = 5;
  // The hook is asked before a hop is made. An empty optional lets the hop go on, a string refuses
  // it.
  r.redirect_hook = [&seen](const RedirectAttempt& attempt) -> std::optional<std::string> {
    seen.push_back(attempt);
    return std::nullopt;
  };
  answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->final_url, server_->https("/generate_204"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, server_->https("/generate_204"));
  // The target arrives resolved although Location was relative, and previous holds the addresses
  // already requested, here just the first one.
  EXPECT_EQ(seen[0].previous, std::vector<std::string>{server_->https("/redirect/1?to=/generate_204")});

  // The refusal turns the request into a transport failure that carries the hook's words, even
  // though a valid 302 had come in.
  r.redirect_hook = [](const RedirectAttempt&) { return std::optional<std::string>("not there"); };
  answer = perform(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::kTransport);
  EXPECT_NE(answer.error().text.find("not there"), std::string::npos);

  // A redirect without a body is followed just the same.
  r = request(server_->https("/status/307?to=/generate_204"));
  // The limit counts hops, not requests: one is enough for a redirect and the answer behind it.
  r.max_redirects = 1;
  answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 204);

  // Never to another scheme, whatever the hook says.
  r = request(server_->https("/redirect/1?to=file:///etc/passwd"));
  // Five hops are allowed, so the limit cannot be what refuses this target.
  r.max_redirects = 5;
  EXPECT_FALSE(perform(r));
}

TEST_F(HttpClient, HeadersAndTheExplicitProxy) {
  Request r = request(server_->https("/echo"));
  r.user_agent = "agent/1";
  // libcurl takes "Name:" with nothing behind it as an order to drop the header, so an empty value
  // needs its own form to reach the server. X-Empty pins that.
  r.headers = {{"X-Empty", ""}, {"X-Token", "t"}};
  auto answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  Json echoed = Json::parse(answer->body);
  EXPECT_EQ(echoed["headers"]["user-agent"], "agent/1");
  EXPECT_EQ(echoed["headers"]["x-empty"], "");
  EXPECT_EQ(echoed["headers"]["x-token"], "t");
  EXPECT_EQ(answer->header("content-type"), "application/json");

  // A caller's User-Agent replaces the fixed one instead of doubling it.
  r.headers = {{"user-agent", "mine"}};
  // user_agent still holds "agent/1", so this shows that the header list wins over the field and
  // that names are matched without regard to case.
  answer = perform(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(answer->body)["headers"]["user-agent"], "mine");

  // A given proxy is really used: a dead one fails the request.
  r.proxy = "http://127.0.0.1:9";
  // The target server is up and answered a moment ago, so a failure here can come only from the
  // proxy.
  answer = perform(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::kTransport);
}

TEST_F(HttpClient, ABodyGoesOutWithTheMethodAndWithoutWaitingForContinue) {
  Request r = request(server_->https("/echo"));
  r.method = "PUT";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::string(4096, 'b');
  auto answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  Json echoed = Json::parse(answer->body);
  EXPECT_EQ(echoed["method"], "PUT");
  EXPECT_EQ(echoed["body"], *r.body);
  // libcurl may add "Expect: 100-continue" to an upload by itself and then hold the body back
  // until the server agrees or a wait runs out.
  EXPECT_FALSE(echoed["headers"].contains("expect"));
}

TEST_F(HttpClient, ARaceEndsAtTheFirstAcceptedAnswerAndDropsTheRest) {
  std::vector<Request> requests = {request(server_->https("/hang")), request(server_->https("/status/403")),
                                    request(server_->https("/generate_204"))};
  // A 403 is a complete answer but not an accepted one, so it must not end the race.
  auto success = [](const Response& r) { return r.status >= 200 && r.status <= 299; };
  RaceResult race = http::race(requests, success);
  // The winner is an index into requests. Nothing is checked for index 1, because the 403 may or
  // may not have arrived when the 204 ends the race.
  ASSERT_EQ(race.winner, 2u);
  EXPECT_FALSE(race.outcomes[0]) << "the hanging request was still running";
  EXPECT_TRUE(race.outcomes[2]);

  // Nobody wins: every outcome is there, in request order.
  requests = {request(server_->https("/status/403")), request(server_->https("/portal"))};
  race = http::race(requests, success);
  EXPECT_FALSE(race.winner);
  EXPECT_FALSE(race.timed_out);
  ASSERT_EQ(race.outcomes.size(), 2u);
  // The star opens the outcome and the arrow opens the response in it: an answer that was not
  // accepted is still a response, not a failure.
  EXPECT_EQ((*race.outcomes[0])->status, 403);
  EXPECT_EQ((*race.outcomes[1])->status, 302);
}

TEST_F(HttpClient, ARaceEndsAtItsDeadlineOrAtAStop) {
  Request hang = request(server_->https("/hang"));
  hang.timeout = std::chrono::milliseconds(300);
  // No separate deadline is passed, so the request's own 300 ms end the race. The request then has
  // no outcome at all, not a failed one.
  RaceResult timed = http::race({hang}, nullptr);
  EXPECT_TRUE(timed.timed_out);
  EXPECT_FALSE(timed.outcomes[0]);

  // Far longer than the test should take, so that the stop and not the deadline ends the race.
  hang.timeout = std::chrono::milliseconds(60'000);
  std::stop_source stop;
  // The stop may come before race begins or while it waits, and both must give the same result.
  std::jthread stopper([&stop] { stop.request_stop(); });
  RaceResult stopped = http::race({hang}, nullptr, stop.get_token());
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_FALSE(stopped.outcomes[0]);
}

TEST_F(HttpClient, AClientReusesItsConnection) {
  Client client;
  auto first = client.perform(request(server_->https("/echo")));
  auto second = client.perform(request(server_->https("/echo")));
  ASSERT_TRUE(first && second);
  // remotePort is the client's port as the server saw it, so equal ports mean that both requests
  // used one connection.
  EXPECT_EQ(Json::parse(first->body)["remotePort"], Json::parse(second->body)["remotePort"]);
  EXPECT_EQ(first->new_connections, 1);
  EXPECT_EQ(second->new_connections, 0);

  // Separate requests without a shared client get separate connections.
  auto third = perform(request(server_->https("/echo")));
  ASSERT_TRUE(third);
  EXPECT_NE(Json::parse(first->body)["remotePort"], Json::parse(third->body)["remotePort"]);
}

TEST_F(HttpClient, ABodySinkSeesPiecesAndMayStopEarly) {
  Request r = request(server_->https("/__down?bytes=50000000"));
  // With full pieces the sixteenth takes the total from 983,040 to 1,048,576 bytes, and the sink
  // then answers false. That is far below the 50,000,000 on offer.
  r.read_piece = 65'536;
  std::uint64_t seen = 0;
  std::size_t largest = 0;
  r.body_sink = [&](std::string_view piece) {
    seen += piece.size();
    largest = std::max(largest, piece.size());
    return seen < 1'000'000;
  };
  auto answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  // Stopping from the sink counts as success and is told by this flag. The body stays empty
  // because the pieces went to the sink.
  EXPECT_TRUE(answer->body_stopped);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_GE(seen, 1'000'000u);
  EXPECT_LT(seen, 50'000'000u);
  EXPECT_LE(largest, 65'536u);
}

TEST_F(HttpClient, ABodySourceProducesTheUploadOnDemand) {
  Request r = request(server_->https("/__up"));
  r.method = "POST";
  r.body_size = 3'000'000;
  std::uint64_t produced = 0;
  r.body_source = [&](std::span<char> buffer) {
    // The smaller of the buffer and what is left, compared in 64 bits before narrowing. Once
    // 3,000,000 bytes are out this gives 0.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), r.body_size - produced));
    std::fill_n(buffer.data(), n, '\0');
    produced += n;
    return n;
  };
  auto answer = perform(r);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("cf-meta-upload-bytes"), "3000000");
  // Exactly the announced size: the source was neither read past its end nor started over.
  EXPECT_EQ(produced, 3'000'000u);
}

TEST_F(HttpClient, TimeOutsAreToldApartFromOtherFailures) {
  // No head in time.
  Request r = request(server_->https("/hang"));
  // Shorter than the ten seconds from request(), so this limit is the one that runs out.
  r.head_timeout = std::chrono::milliseconds(300);
  auto answer = perform(r);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().timed_out);
  EXPECT_EQ(answer.error().kind, FailureKind::kTransport);

  // The head, some body, then silence.
  r = request(server_->https("/stall?bytes=100000&sent=10"));
  // The server announces 100,000 bytes and sends 10. Since the head has arrived, the failure
  // counts as a body read, unlike the case before.
  r.idle_timeout = std::chrono::milliseconds(300);
  answer = perform(r);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().timed_out);
  EXPECT_EQ(answer.error().kind, FailureKind::kBodyRead);

  // The whole-request limit.
  r = request(server_->https("/hang"));
  r.timeout = std::chrono::milliseconds(300);
  answer = perform(r);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().timed_out);

  // A refusal is not a time-out; its cause carries no URL.
  r = request("http://127.0.0.1:9/");
  answer = perform(r);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().timed_out);
  EXPECT_EQ(answer.error().cause.find("127.0.0.1:9/"), std::string::npos);
  EXPECT_FALSE(answer.error().cause.empty());
}

// The user is told why in a key of their language; the client's own text
// (libcurl's words, the redacted address) stays for the log.
TEST_F(HttpClient, EachFailureNamesItsReasonAsAMessageKey) {
  // The https case below reuses this address with another scheme, so a TLS handshake meets a
  // server that speaks plain HTTP.
  std::string plain = server_->http("/generate_204");
  struct Case {
    std::string what, url;
    std::chrono::milliseconds head_timeout;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing listens", "http://127.0.0.1:9/", {}, "native.transportRefused"},
           {"no answer in time", server_->https("/hang"), std::chrono::milliseconds(300), "native.transportTimedOut"},
           {"TLS to a plain server", "https://" + plain.substr(plain.find("://") + 3), {}, "native.transportTls"},
       }) {
    Request r = request(c.url);
    // Two cases leave this at zero, which must not act as a limit that has already run out: they
    // expect their own keys, not the time-out key.
    r.head_timeout = c.head_timeout;
    auto answer = perform(r);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(transport_failure_key(answer.error()), c.key) << c.what << ": " << answer.error().text;
    EXPECT_FALSE(answer.error().text.empty()) << c.what;
  }
  // No time-out flag and no known cause, so the general key has to be the fallback.
  Failure unknown{FailureKind::kTransport, "something else (x)", "something else"};
  EXPECT_STREQ(transport_failure_key(unknown), "native.transportFailed");
}

// A node that is an HTTP proxy says no to the tunnel with an error status:
// the node refused, however libcurl words the end of the exchange.
TEST_F(HttpClient, AProxyThatAnswersTheTunnelWithAnErrorRefusedIt) {
  // Declared before the thread so that it outlives it: the jthread joins first when the test ends.
  test::Listener proxy;
  std::jthread answering([&proxy] {
    platform::UniqueFd peer(::accept4(proxy.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string head;
    char buffer[1024];
    // TCP may deliver the request head in parts, so it is collected up to the blank line that ends
    // it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // The zero length completes the answer without a body. MSG_NOSIGNAL keeps a client that has
    // already hung up from ending the test process with SIGPIPE.
    std::string_view refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)::send(peer.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL);
  });
  // An https target makes libcurl ask the proxy for a tunnel with CONNECT; plain http would be
  // sent to the proxy as an ordinary request.
  Request r = request(server_->https("/generate_204"));
  r.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto answer = perform(r);
  ASSERT_FALSE(answer);
  EXPECT_STREQ(transport_failure_key(answer.error()), "native.transportRefused") << answer.error().text;
  EXPECT_NE(answer.error().cause.find("502"), std::string::npos) << answer.error().cause;
}

TEST_F(HttpClient, AbortFromAnotherThreadEndsTheTransfer) {
  Client client;
  Request r = request(server_->https("/hang"));
  r.timeout = std::chrono::milliseconds(60'000);
  std::atomic<bool> started{false};
  // Starts as a failure without the aborted flag set by anyone, to be replaced by the worker's
  // result.
  std::expected<Response, Failure> answer = std::unexpected(Failure{});
  std::jthread worker([&] {
    started = true;
    answer = client.perform(r);
  });
  while (!started) std::this_thread::yield();
  // started only says that the worker is about to call perform, so the abort can land before the
  // transfer or during it. Both have to end as aborted.
  client.abort();
  // answer is a plain variable written by the worker, so it may be read only after this join.
  worker.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().aborted);
  // Aborted for good: a later request fails at once.
  auto later = client.perform(request(server_->https("/generate_204")));
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().aborted);
}

TEST(HttpStatus, ReasonPhrases) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"}, {404, "404 Not Found"}, {418, "418 I'm a teapot"},
      {503, "503 Service Unavailable"}, {299, "299 <unknown status code>"},
  };
  // A code without a known phrase keeps its number in front, as 299 shows.
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

}  // namespace
}  // namespace qm::http
