/*
 * Runs AsyncClient against the suite's HTTPS server, with the client's work confined to one thread
 * that runs an io_context. Each test spawns coroutines that make requests and hands their outcomes
 * to the test thread through futures. The first and last tests queue all their work and then run
 * the context on the test thread itself. The middle one keeps a separate runner thread, because it
 * has to call abort() from outside while a transfer is in progress.
 */
#include "net/async_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.h"
#include "testing/endpoints_suite.h"

namespace qm::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AsyncHttpClient : public test::EndpointsSuite {
 protected:
  // Trusts the suite's CA file, without which the handshake with its server would fail
  // verification. The time-out covers the whole request.
  Request request(const std::string& url, std::chrono::milliseconds timeout = 10s) const {
    Request r;
    r.url = url;
    r.ca_file = server_->ca_file().string();
    r.timeout = timeout;
    return r;
  }
};

// A future carries one value, so both outcomes of a coroutine travel together.
struct Pair {
  Outcome first;
  Outcome second;
};

// Many clients on one thread at once: each gets its answers whole (a body
// of 2 MB too, which takes many reads of the same socket) and its second
// request rides the first one's connection.
TEST_F(AsyncHttpClient, ManyClientsShareOneThreadAndEachKeepsItsConnection) {
  asio::io_context io;
  constexpr int kClients = 24;
  std::vector<std::future<Pair>> pairs;
  const std::string echo = server_->https("/echo");
  const std::string large = server_->https("/__down?bytes=2000000");
  for (int i = 0; i < kClients; ++i) {
    // Spawning only queues the coroutine: nothing is sent until io.run(), so all the clients start
    // together. The URLs are captured by reference and must outlive that run.
    pairs.push_back(asio::co_spawn(
        io,
        [this, &echo, &large]() -> asio::awaitable<Pair> {
          // A local of the coroutine, so the client is made, used and destroyed on the context's
          // thread as its contract asks.
          AsyncClient client(co_await asio::this_coro::executor);
          Request first_request = request(echo);
          Outcome first = co_await client.perform(std::move(first_request));
          Request second_request = request(large);
          Outcome second = co_await client.perform(std::move(second_request));
          co_return Pair{std::move(first), std::move(second)};
        },
        asio::use_future));
  }
  io.run();  // this thread alone
  // run() returned because no work was left, so these futures are ready and get() does not block.
  for (auto& pending : pairs) {
    Pair pair = pending.get();
    ASSERT_TRUE(pair.first) << pair.first.error().text;
    ASSERT_TRUE(pair.second) << pair.second.error().text;
    EXPECT_EQ(pair.first->status, 200);
    // Counts the connections opened for that one request: 1 for the first, 0 when a kept one is
    // reused.
    EXPECT_EQ(pair.first->new_connections, 1);
    EXPECT_EQ(pair.second->new_connections, 0) << "the second request reuses the first one's connection";
    EXPECT_EQ(pair.second->body.size(), 2'000'000u);
  }
}

// The three ways a request ends early: its own time-out, an abort from
// another thread (for good), and the caller giving up (the client stays
// usable).
TEST_F(AsyncHttpClient, TimeOutAbortAndCancellation) {
  asio::io_context io;
  // Keeps run() from returning while no coroutine is pending, as happens between two on_io calls.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  // Runs a coroutine on the runner thread and blocks for its result. Calling it from that thread
  // would deadlock, as the wait would hold up the coroutine it waits for.
  auto on_io = [&io](auto body) { return asio::co_spawn(io, std::move(body), asio::use_future).get(); };

  auto timed = on_io([this]() -> asio::awaitable<Outcome> {
    AsyncClient client(co_await asio::this_coro::executor);
    Request hang = request(server_->https("/hang"), 300ms);
    co_return co_await client.perform(std::move(hang));
  });
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().timed_out);

  // Shared, because several coroutines and the test thread's abort() use the same client.
  auto client = on_io([]() -> asio::awaitable<std::shared_ptr<AsyncClient>> {
    co_return std::make_shared<AsyncClient>(co_await asio::this_coro::executor);
  });
  auto gave_up = on_io([this, client]() -> asio::awaitable<Outcome> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    Request hang = request(server_->https("/hang"), 60s);
    auto hanging = client->perform(std::move(hang));
    // as_tuple turns the timer's error code into part of the result, so a cancelled wait does not
    // throw.
    auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The operator cancels the side that loses and waits for it to finish, so the next request
    // cannot overlap the cancelled one. Index 1 is the timer, due after 200 ms against the
    // request's 60 s.
    auto first = co_await (std::move(hanging) || std::move(waited));
    EXPECT_EQ(first.index(), 1u);
    Request next = request(server_->https("/generate_204"));
    co_return co_await client->perform(std::move(next));
  });
  ASSERT_TRUE(gave_up) << gave_up.error().text;
  EXPECT_EQ(gave_up->status, 204) << "a cancelled request leaves the client usable";

  auto started = Clock::now();
  Request hang = request(server_->https("/hang"), 60s);
  // Spawned without on_io, which would block the very thread that has to call abort().
  auto aborted = asio::co_spawn(io, client->perform(std::move(hang)), asio::use_future);
  // Gives the request time to get under way, so that the abort meets a transfer in progress.
  std::this_thread::sleep_for(200ms);
  client->abort();
  Outcome cut = aborted.get();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().aborted);
  // Far below the request's own 60 s, so the abort must have ended it.
  EXPECT_LT(Clock::now() - started, 10s);
  Outcome later = on_io([client, this]() -> asio::awaitable<Outcome> {
    Request next = request(server_->https("/generate_204"));
    co_return co_await client->perform(std::move(next));
  });
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().aborted) << "aborted for good";

  // The client goes on its own thread.
  on_io([last = std::move(client)]() mutable -> asio::awaitable<bool> {
    // The move emptied the test thread's pointer, so that thread has nothing left to destroy when
    // the test ends.
    last.reset();
    co_return true;
  });
  // The guard has to go before the join: while it is held, run() does not return and join() would
  // wait forever.
  guard.reset();
  runner.join();
}

// The head time-out counts from the start, the idle one from the last
// arrival: a slow body that keeps coming outlasts both.
TEST_F(AsyncHttpClient, HeadAndIdleTimeOutsFailTheRequestAsTheBlockingClientsDo) {
  struct Case {
    std::string what, path;
    // Zero leaves that limit out of the case, so a failure can be put down to the other one.
    std::chrono::milliseconds head_timeout, idle_timeout;
    std::optional<FailureKind> failure;  // none: the whole answer
  };
  const Case cases[] = {
      {"no head in time", "/hang", 300ms, 0ms, FailureKind::kTransport},
      {"the body stalls", "/stall?bytes=100000&sent=10", 0ms, 300ms, FailureKind::kBodyRead},
      {"a slow body that keeps coming", "/slow?bytes=60000&rate=60000", 300ms, 300ms, std::nullopt},
  };
  asio::io_context io;
  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : cases) {
    // The 20 s limit lies well above the 300 ms ones, so it cannot be the one that fires first.
    Request r = request(server_->https(c.path), 20s);
    r.head_timeout = c.head_timeout;
    r.idle_timeout = c.idle_timeout;
    outcomes.push_back(asio::co_spawn(
        io,
        [r = std::move(r)]() mutable -> asio::awaitable<Outcome> {
          // One client per case, since a client takes one request at a time and the cases run side
          // by side.
          AsyncClient client(co_await asio::this_coro::executor);
          co_return co_await client.perform(std::move(r));
        },
        asio::use_future));
  }
  // Taken just before run(), as the queued requests do not start earlier. They overlap, so the
  // bound is on the slowest and not on their sum.
  auto started = Clock::now();
  io.run();
  EXPECT_LT(Clock::now() - started, 15s) << "no request ran to its whole-request limit";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Futures were pushed in the order of the cases, so the index pairs them.
    Outcome outcome = outcomes[i].get();
    if (!c.failure) {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().text;
      EXPECT_EQ(outcome->body.size(), 60'000u) << c.what;
      continue;
    }
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_TRUE(outcome.error().timed_out) << c.what;
    // The kind tells the phase: kTransport before the head was complete, kBodyRead after it.
    EXPECT_EQ(outcome.error().kind, *c.failure) << c.what;
  }
}

}  // namespace
}  // namespace qm::http
