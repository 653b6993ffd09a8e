// The connections reader's poll and the closing of connections: answers of a
// canned loopback controller for the fetch, fake hooks for the poll's
// order of checks, a record whose state the test sets for the close checks.

#include "traffic/connections_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/connection_fixture.h"
#include "testing/idle_hosted_core.h"
#include "testing/io_thread.h"
#include "testing/loopback.h"
#include "traffic/close_connections.h"

namespace qm::traffic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every request on 127.0.0.1 with the same raw bytes and keeps the
// request lines it saw.
class CannedController {
 public:
  // The thread is started in the constructor's body and `thread_` is declared last, so the text,
  // the listener, the mutex and the line list all exist before the thread touches them.
  // Connections are served one after another, not in parallel.
  explicit CannedController(std::string raw) : raw_(std::move(raw)) {
    thread_ = std::thread([this] {
      while (true) {
        int conn = ::accept(listener_.fd(), nullptr, nullptr);
        // The loop's only way out: accept fails once the destructor has shut the listener down.
        if (conn < 0) return;
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends the headers; the GET and DELETE requests expected
        // here carry no body to wait for. A client that closes early ends the loop too, and what
        // had arrived is still recorded.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        {
          // Recorded before the answer goes out, so a client that has its answer is sure to find
          // its line in lines().
          std::lock_guard lock(mutex_);
          lines_.push_back(request.substr(0, request.find("\r\n")));
        }
        // One send may take only part of the buffer, as with the 8 MiB answers, hence the loop.
        // MSG_NOSIGNAL turns a write to a client that has already hung up into an error instead of
        // a SIGPIPE that would end the test process.
        for (std::size_t sent = 0; sent < raw_.size();) {
          ssize_t n = ::send(conn, raw_.data() + sent, raw_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(conn, SHUT_WR);
        // Waits for the client to close its side. Closing with unread bytes in the socket could
        // send a reset, and the client might then lose the end of the answer.
        while (::read(conn, buf, sizeof buf) > 0) {
        }
        ::close(conn);
      }
    });
  }
  // The shutdown wakes the thread out of accept, so it has to come before the join, which would
  // otherwise wait forever.
  ~CannedController() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  ControllerAccess access() const { return {listener_.port(), std::string(64, 'c')}; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string raw_;
  test::Listener listener_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// `length` overrides the announced Content-Length: a 10-byte body announced as 500 lets the client
// see the connection end in the middle of the body.
std::string answer(int status, const std::string& body, std::optional<std::size_t> length = std::nullopt) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length.value_or(body.size())) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Totals alone, without a "connections" member, already make a readable frame.
const std::string kEmptyFrame = R"({"uploadTotal":1,"downloadTotal":2})";

TEST(FetchConnections, EachFailureHasItsKey) {
  const std::size_t limit = 8 * 1024 * 1024;
  // Trailing spaces leave the JSON valid, so size alone decides: 8,388,608 bytes pass and one more
  // space is refused.
  std::string at_limit = kEmptyFrame + std::string(limit - kEmptyFrame.size(), ' ');
  struct Case {
    std::string raw;
    std::string key;  // empty: a frame
  };
  // The 404 carries a body that would be a valid frame, so its refusal rests on the status. The
  // 301 is expected to end as invalid data and not as a rejection.
  const Case cases[] = {
      {answer(200, kEmptyFrame), ""},
      {answer(200, at_limit), ""},
      {answer(200, at_limit + " "), "native.connectionsTooLarge"},
      {answer(404, kEmptyFrame), "native.connectionsReadRejected"},
      {answer(503, ""), "native.connectionsReadRejected"},
      {answer(301, "{}"), "native.connectionsDataInvalid"},
      {answer(200, "[1]"), "native.connectionsDataInvalid"},
      {answer(200, kEmptyFrame.substr(0, 10), 500), "native.connectionsReadInterrupted"},
  };
  // Generous: an 8 MiB answer on a busy machine must not time out here.
  ControllerClient client(10s);
  test::IoThread io;
  // The HTTP client needs the executor of the running coroutine, so it is made inside it, anew for
  // each fetch. A coroutine lambda reads its captures from the closure, here a temporary that
  // lives until the end of the return statement; run() hands back the finished result before that.
  auto fetch = [&](ControllerAccess access) {
    return io.run([&client, access]() -> asio::awaitable<Result<Frame>> {
      http::AsyncClient http(co_await asio::this_coro::executor);
      co_return co_await fetch_connections(http, client, access);
    }());
  };
  for (const Case& c : cases) {
    // A controller of its own for each case, so lines() holds exactly that case's one request.
    CannedController controller(c.raw);
    Result<Frame> frame = fetch(controller.access());
    // Only the first 60 bytes are printed, to keep an 8 MiB body out of a failure message.
    EXPECT_EQ(frame ? std::string() : frame.error().key, c.key) << c.raw.substr(0, 60);
    EXPECT_EQ(controller.lines(), std::vector<std::string>{"GET /connections HTTP/1.1"});
  }
  Result<Frame> refused = fetch({test::free_port(), std::string(64, 'c')});
  EXPECT_EQ(refused.error().key, "native.connectionsUnavailable");
}

const ControllerAccess kFirstCore{4000, std::string(64, 'a')};
const ControllerAccess kSecondCore{4001, std::string(64, 'b')};

// The hooks capture `this`, so a FakeCore must outlive the hooks it hands out. The counters show
// how far a poll got before it stopped.
struct FakeCore {
  std::vector<Result<std::optional<ControllerAccess>>> snapshots;  // answered in turn, the last repeated
  std::size_t asked = 0;
  int fetches = 0;
  bool visible = true;

  ReaderHooks hooks() {
    ReaderHooks h;
    // With two snapshots the calls get entries 0, 1, 1, 1 and so on. The list must not be empty:
    // size() - 1 would wrap around and the index would fall outside it.
    h.snapshot = [this] { return snapshots[std::min(asked++, snapshots.size() - 1)]; };
    h.window_visible = [this]() -> asio::awaitable<bool> { co_return visible; };
    h.fetch = [this](const ControllerAccess&, std::vector<Connection>) -> asio::awaitable<Result<Frame>> {
      ++fetches;
      Frame frame{5, 6, {}};
      frame.connections.emplace_back();
      frame.connections.back().id = "c1";
      co_return frame;
    };
    return h;
  }
};

TEST(ConnectionsReaderPoll, AsksNothingWhileNobodyLooksOrTheWindowIsHidden) {
  test::IoThread io;
  ConnectionsMonitor monitor;
  ConnectionsWatch watch;
  // One snapshot, repeated: the core looks the same before and after the fetch, so the answer is
  // kept.
  FakeCore core{{std::optional<ControllerAccess>(kFirstCore)}};
  ReaderHooks hooks = core.hooks();
  EXPECT_EQ(io.run(poll_connections_once(monitor, watch, hooks)), PollResult::kIdle);
  ASSERT_TRUE(set_connection_watch_slot(watch, "summary", true, 1));
  core.visible = false;
  EXPECT_EQ(io.run(poll_connections_once(monitor, watch, hooks)), PollResult::kIdle);
  // Neither idle poll, without a watcher or with a hidden window, got as far as asking for the
  // core.
  EXPECT_EQ(core.asked, 0u);
  EXPECT_EQ(core.fetches, 0);
  core.visible = true;
  EXPECT_EQ(io.run(poll_connections_once(monitor, watch, hooks)), PollResult::kPolled);
  auto m = monitor.data.lock();
  EXPECT_EQ(m->session, 1u);
  EXPECT_EQ(m->active.size(), 1u);
  EXPECT_EQ(m->upload_total, 5u);
}

TEST(ConnectionsReaderPoll, ABusyCoreSkipsAndAnAnswerFromAChangedCoreIsDropped) {
  test::IoThread io;
  ConnectionsWatch watch;
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", true, 1));

  ConnectionsMonitor busy_monitor;
  // A failed snapshot still counts as a poll, but nothing is fetched and no session begins.
  FakeCore busy{{fail("native.connectionStateBusy")}};
  EXPECT_EQ(io.run(poll_connections_once(busy_monitor, watch, busy.hooks())), PollResult::kPolled);
  EXPECT_EQ(busy.fetches, 0);
  EXPECT_EQ(busy_monitor.data.lock()->session, 0u);

  ConnectionsMonitor monitor;
  // The first poll sees kFirstCore before its fetch and kSecondCore after it, so its answer
  // belongs to a core that is gone. The second poll sees kSecondCore both times.
  FakeCore changed{{std::optional<ControllerAccess>(kFirstCore), std::optional<ControllerAccess>(kSecondCore)}};
  EXPECT_EQ(io.run(poll_connections_once(monitor, watch, changed.hooks())), PollResult::kPolled);
  EXPECT_EQ(changed.fetches, 1);
  {
    // Locked in a block of its own, so that the lock is free again when the next poll needs it.
    auto m = monitor.data.lock();
    EXPECT_EQ(m->session, 1u) << "the endpoint of the first snapshot was adopted";
    EXPECT_TRUE(m->active.empty()) << "the answer of a core that changed meanwhile is dropped";
  }
  // The next poll adopts the new core.
  EXPECT_EQ(io.run(poll_connections_once(monitor, watch, changed.hooks())), PollResult::kPolled);
  auto m = monitor.data.lock();
  // Adopting another endpoint moves the session on from 1 to 2.
  EXPECT_EQ(m->session, 2u);
  EXPECT_EQ(m->active.size(), 1u);
}

// The lock goes when the function returns: callers get the record unlocked, and nobody who locks
// it sees it half set.
std::shared_ptr<ConnectionRecordLock> connected_record(const ControllerAccess& access) {
  auto record = make_connection_record();
  LockedConnectionRecord locked = record->lock();
  locked->state = ConnectionState::kConnected;
  locked->controller = access;
  locked->process.emplace(std::unique_ptr<HostedCore>(new test::IdleHostedCore));
  return record;
}

TEST(CloseConnections, ChecksTheIdTheCoreAndTheSessionBeforeAsking) {
  for (std::string_view id : {"123e4567-e89b-12d3-a456-426614174000", "123E4567-E89B-12D3-A456-426614174000"}) {
    EXPECT_TRUE(is_connection_id(id)) << id;
  }
  // In turn: no dashes, one digit too many, a dash moved by one place with the length still 36, a
  // last digit that is not hexadecimal, path characters, and nothing at all. The id becomes part
  // of the request path, so its form has to be exact.
  for (std::string_view id : {"123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-4266141740000",
                              "123e4567-e89b-12d3-a4564-26614174000", "123e4567-e89b-12d3-a456-42661417400g",
                              "../e4567-e89b-12d3-a456-426614174000", ""}) {
    EXPECT_FALSE(is_connection_id(id)) << id;
  }

  CannedController controller(answer(204, ""));
  ControllerAccess access = controller.access();
  auto record = connected_record(access);
  std::shared_ptr<PublishedConnection> board = test::published_of(*record);
  ConnectionsMonitor monitor;
  ControllerClient client(1000ms);
  // Gives the error's key, or an empty string when the close succeeded.
  auto key = [&](std::uint64_t session, std::optional<std::string> id) {
    Status s = close_connections(*board, monitor, client, session, id);
    return s ? std::string() : s.error().key;
  };
  EXPECT_EQ(key(1, "not-an-id"), "native.connectionIdInvalid");
  EXPECT_EQ(key(1, std::nullopt), "native.connectionSessionChangedRetry") << "the monitor follows no core yet";
  // Following the core starts session 1, the number the accepted calls below pass.
  reset_connections_monitor(*monitor.data.lock(), access);
  EXPECT_EQ(key(0, std::nullopt), "native.connectionSessionChangedRetry") << "a list of another session";
  EXPECT_EQ(key(1, std::nullopt), "");
  EXPECT_EQ(key(1, "123E4567-E89B-12D3-A456-426614174000"), "");
  // Two lines for five calls: the three refused ones sent nothing. The id goes out in the letter
  // case it was given in.
  EXPECT_EQ(controller.lines(), (std::vector<std::string>{"DELETE /connections HTTP/1.1",
                                                          "DELETE /connections/123E4567-E89B-12D3-A456-426614174000 HTTP/1.1"}));
  {
    test::HeldLock held(*record);
    EXPECT_EQ(key(1, std::nullopt), "") << "a held record is neither waited for nor busy";
  }
  // A copy of the published view with one flag changed, so that flag alone accounts for the
  // answer.
  ConnectionView poisoned = *board->read();
  poisoned.poisoned = true;
  EXPECT_EQ(close_connections(*test::board_showing(poisoned), monitor, client, 1, std::nullopt).error().key,
            "native.connectionStateBusy");
  // The temporary lock ends with this statement, and the checks below expect the board to show the
  // change by then.
  record->lock()->state = ConnectionState::kIdle;
  EXPECT_EQ(key(1, "bad"), "native.connectionIdInvalid") << "the id is checked first, connected or not";
  EXPECT_EQ(key(1, std::nullopt), "native.notConnected");

  CannedController gone(answer(404, "{}"));
  auto record2 = connected_record(gone.access());
  // Another endpoint means another session, hence the 2 passed below, and the 3 after the next
  // reset.
  reset_connections_monitor(*monitor.data.lock(), gone.access());
  Status rejected = close_connections(*test::published_of(*record2), monitor, client, 2, "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(rejected.error().key, "native.closeConnectionRejected");
  // No controller listens on this port, so the request itself fails; that has another key than an
  // answer that refuses.
  auto record3 = connected_record({test::free_port(), std::string(64, 'd')});
  reset_connections_monitor(*monitor.data.lock(), record3->lock()->controller);
  EXPECT_EQ(close_connections(*test::published_of(*record3), monitor, client, 3, std::nullopt).error().key,
            "native.closeConnectionFailed");
}

}  // namespace
}  // namespace qm::traffic
