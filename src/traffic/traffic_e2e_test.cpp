// The traffic area against the stand-in core as a real process, connected
// through the client's own connect: a loopback download shows up in the
// connections list and the traffic history, closing its connection ends
// it, a core restart starts a new session, application policies reach the
// core and a failed push is rolled back exactly.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/strings.h"
#include "connection/connection.h"
#include "settings/settings_store.h"
#include "testing/connection_fixture.h"
#include "testing/icon_fixture.h"
#include "testing/io_thread.h"
#include "testing/tun_service_fake.h"
#include "testing/wait_until.h"
#include "traffic/app_icons.h"
#include "traffic/app_policies.h"
#include "traffic/close_connections.h"
#include "traffic/connections_reader.h"
#include "traffic/traffic_state.h"
#include "traffic/traffic_stream.h"

namespace qm::traffic {
namespace {

using namespace std::chrono_literals;

// Traffic through a sanitizer-built core on a loaded machine can take a
// while to show.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
  // The generous limit is for slow machines. Conditions may store what they saw, as the `listed`
  // lookup does, so the test can go on with the row that satisfied it.
  return test::wait_until(done, limit);
}

// A loopback HTTP server whose one answer is an endless body, sent in small
// pieces until the client goes away or the server is destroyed.
class EndlessSource {
 public:
  // Started in the constructor's body, when listener_ already exists, so port() can be used at
  // once and a client may connect before the thread reaches accept.
  EndlessSource() {
    thread_ = std::jthread([this](std::stop_token stop) {
      // Serves a single connection. The accept fails when the destructor shuts the listener down
      // before a client came, and the thread then simply ends.
      int conn = ::accept(listener_.fd(), nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)::read(conn, buf, sizeof buf);
      // The promised length is out of reach: 16 KiB every 20 ms is about 800 KiB a second, so
      // 1,000,000,000 bytes would take some 20 minutes. A transfer that ends earlier was therefore
      // cut off, not completed.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\nConnection: close\r\n\r\n";
      bool ok = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      std::string piece(16 * 1024, 'x');
      while (ok && !stop.stop_requested()) {
        // MSG_NOSIGNAL turns a vanished client into a failed send, which ends the loop; without it
        // SIGPIPE could kill the whole test process.
        ok = ::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) > 0;
        std::this_thread::sleep_for(20ms);
      }
      ::close(conn);
    });
  }
  ~EndlessSource() {
    // The stop request ends the send loop, and the shutdown wakes a thread still waiting in
    // accept, which does not look at the stop token. Both must come before the join, or it could
    // wait for a client that never connects.
    thread_.request_stop();
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  // Declared before thread_, so it is destroyed after it and the descriptor stays open for as long
  // as the thread may use it.
  test::Listener listener_;
  std::jthread thread_;
};

// Reads a download through the proxy on a thread of its own until it ends.
class Download {
 public:
  Download(std::uint16_t proxy_port, std::uint16_t source_port) {
    // The ports are captured by value because the thread outlives the constructor's parameters.
    thread_ = std::thread([=, this] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A read that gets nothing for 30 s gives up, so a stalled transfer cannot block the join
      // for ever. The limit is longer than the 20 s of eventually(), so a test that sees ended()
      // in time saw a real end and not this timeout.
      timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(proxy_port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The request line carries the whole URL, the form an HTTP proxy expects, so the proxy
        // knows which loopback port to connect to.
        std::string request = "GET http://127.0.0.1:" + std::to_string(source_port) +
                              "/big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        // Counts the response head along with the body. Zero (the peer closed) and a negative
        // result (an error or the timeout) both end the loop.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received_ += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
      // Set last, also when the connect failed, so once ended() is true received() no longer
      // changes.
      ended_ = true;
    });
  }
  // Only waits and does not cut the transfer off. Something else must end it first: the source
  // going away or the connection being closed.
  ~Download() { thread_.join(); }
  std::uint64_t received() const { return received_; }
  bool ended() const { return ended_; }

 private:
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The watchers of one client, started the way the set-up starts them (with
// shorter pauses, and a main window that is always visible).
struct Watchers {
  explicit Watchers(std::shared_ptr<ConnectionRecordLock> record) {
    // Reader and follower share one published connection, so both learn of a connect or disconnect
    // from the same place.
    std::shared_ptr<PublishedConnection> connection = test::published_of(*record);
    ReaderHooks hooks = client_reader_hooks(
        connection, []() -> boost::asio::awaitable<bool> { co_return true; }, blocking.get_executor());
    hooks.poll_pause = 200ms;
    hooks.idle_look = 50ms;
    reader = std::make_unique<ConnectionsReader>(monitor, watch, std::move(hooks));
    follower = std::make_unique<TrafficFollower>(connection, traffic, real_stream_starter(traffic, logs), 50ms);
    // Set before the reader starts, so its first look already finds a page watching the details.
    EXPECT_TRUE(set_connection_watch_slot(*watch, "details", true, 1));
    reader->start(boost::asio::make_strand(io.io()));
    follower->start(boost::asio::make_strand(io.io()));
  }
  // The lock is a temporary that lives to the end of the expression, so the JSON comes from one
  // consistent state. No mark is passed, so the rows come in full.
  Json view() { return connections_view_json(*monitor->data.lock()); }
  // Passes no connect time, unlike the connection_traffic command; a failed result is not expected
  // here and is dereferenced unchecked.
  Json traffic_json() { return *connection_traffic_blocking(*traffic, *monitor, MonotonicClock::now()); }

  // The runtime's I/O context and blocking pool, as the client runs them.
  test::IoThread io;
  boost::asio::thread_pool blocking{1};
  std::shared_ptr<ConnectionsMonitor> monitor = std::make_shared<ConnectionsMonitor>();
  std::shared_ptr<ConnectionsWatch> watch = std::make_shared<ConnectionsWatch>();
  std::shared_ptr<TraySpeedState> traffic = std::make_shared<TraySpeedState>();
  std::shared_ptr<LogBuffer> logs = std::make_shared<LogBuffer>();
  // Declared after the states, the pool and the I/O thread, so both tasks are destroyed while
  // everything they run on still exists.
  std::unique_ptr<ConnectionsReader> reader;
  std::unique_ptr<TrafficFollower> follower;
};

std::optional<Json> connection_to(const Json& view, std::uint16_t port) {
  for (const Json& c : view["active"]) {
    // The view holds ports as text, hence to_string. The source listens on a port of its own, so
    // the destination port picks out the download's row. The row is returned as a copy and stays
    // valid after the view is gone.
    if (c["metadata"]["destinationPort"] == std::to_string(port)) return c;
  }
  return std::nullopt;
}

TEST(TrafficE2E, ADownloadIsListedCountedClosedAndARestartStartsANewSession) {
  test::ConnectionFixture fx;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  Watchers watchers(fx.lock);
  EndlessSource source;
  Download download(fx.proxy_port, source.port());

  std::optional<Json> listed;
  ASSERT_TRUE(eventually([&] {
    // Looked up afresh each round: the row can be there before bytes or a speed have been counted,
    // so the wait goes on until both are above zero.
    listed = connection_to(watchers.view(), source.port());
    return listed && (*listed)["download"].get<std::uint64_t>() > 0 &&
           (*listed)["downloadSpeed"].get<std::uint64_t>() > 0;
  })) << watchers.view().dump();
  Json view = watchers.view();
  EXPECT_EQ(view["session"], 1);
  EXPECT_TRUE(view["running"].get<bool>());
  EXPECT_GT(view["downloadTotal"].get<std::uint64_t>(), 0u);

  // Against the view the page holds, the download comes short and growing.
  ViewMark mark{view["session"].get<std::uint64_t>(), view["revision"].get<std::uint64_t>()};
  // Taken from the same view as the mark, so it is the number a page at that revision would show.
  // The earlier row steps in only if the download is missing from this view.
  std::uint64_t held_download = connection_to(view, source.port()).value_or(*listed)["download"].get<std::uint64_t>();
  EXPECT_TRUE(eventually([&] {
    // The mark stays the same in each round, so the answers are all measured against that one held
    // view.
    Json delta = connections_view_json(*watchers.monitor->data.lock(), mark);
    for (const Json& row : delta["active"]) {
      // A short row is an array with the id at index 0 and the downloaded total at index 2, while
      // a full row is an object. is_array comes first because an object cannot be indexed by
      // number.
      if (row.is_array() && row[0] == (*listed)["id"] && row[2].get<std::uint64_t>() > held_download) return true;
    }
    return false;
  })) << connections_view_json(*watchers.monitor->data.lock(), mark).dump();

  ASSERT_TRUE(eventually([&] {
    Json t = watchers.traffic_json();
    for (const Json& sample : t["history"]) {
      // One sample above zero is enough; the state and the total are then judged from that same
      // answer, so all three must hold together.
      if (sample["down"].get<std::uint64_t>() > 0) return t["running"].get<bool>() && t["downloadTotal"] > 0;
    }
    return false;
  })) << watchers.traffic_json().dump();

  // The icon of the program behind the connection: this test, known to a
  // desktop entry of a fixture data directory.
  std::string process = (*listed)["metadata"]["processPath"];
  ASSERT_FALSE(process.empty());
  test::IconFixture icons;
  icons.add_entry("traffic-test", "Exec=" + process + "\nIcon=blue-app\n");
  {
    // Both variables point into the fixture while the icon source is made and asked, so the
    // entries of the user running the test cannot answer instead. They are put back at the end of
    // the block.
    test::ScopedEnv data_dirs("XDG_DATA_DIRS", icons.data().string() + ":/usr/share");
    test::ScopedEnv data_home("XDG_DATA_HOME", (icons.data() / "none").string());
    auto source_of_icons = platform::make_app_icon_source();
    Result<Json> icon = application_icon_blocking(*watchers.monitor, *source_of_icons, process);
    ASSERT_TRUE(icon);
    ASSERT_TRUE(icon->is_array());
    // The bytes of a PNG start with 0x89 and then the letters PNG, so index 1 holds 'P'.
    EXPECT_EQ((*icon)[1], 'P');
    // One extra letter makes a path the monitor has not seen. The answer is a successful null, not
    // an error.
    EXPECT_EQ(*application_icon_blocking(*watchers.monitor, *source_of_icons, process + "x"), Json(nullptr))
        << "a path no connection reports";
  }

  ControllerClient client;
  ASSERT_TRUE(close_connections(*test::published_of(*fx.lock), *watchers.monitor, client, 1, (*listed)["id"].get<std::string>()));
  EXPECT_TRUE(eventually([&] { return download.ended(); })) << "closing the connection ends the transfer";
  // Read after ended() turned true, so the count is final.
  std::uint64_t at_close = download.received();
  EXPECT_GT(at_close, 0u);

  // A restart of the core: a new controller endpoint, a new session.
  ASSERT_TRUE(disconnect_blocking(*fx.lock));
  // Waiting for both watchers to see the stop keeps the two sessions apart; after a connect made
  // too early, old values could pass for new ones.
  ASSERT_TRUE(eventually([&] { return !watchers.view()["running"].get<bool>(); }));
  EXPECT_TRUE(eventually([&] { return watchers.traffic_json()["running"] == false; }))
      << "the follower's next round drops the endpoint";
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  ASSERT_TRUE(eventually([&] { return watchers.view()["session"] == 2; }));
  view = watchers.view();
  EXPECT_TRUE(view["running"].get<bool>());
  EXPECT_TRUE(view["active"].empty());
  EXPECT_TRUE(view["closed"].empty());
  // A page that still shows session 1 must not close connections of session 2, so the outdated
  // number is refused with an error that asks for a retry.
  EXPECT_EQ(close_connections(*test::published_of(*fx.lock), *watchers.monitor, client, 1, std::nullopt).error().key,
            "native.connectionSessionChangedRetry");
  EXPECT_TRUE(eventually([&] { return watchers.traffic_json()["running"] == true; }));
  // Up to two samples are allowed because the new stream may already have delivered some; the
  // samples of the first session would make the list longer.
  EXPECT_TRUE(watchers.traffic_json()["history"].size() <= 2) << "the history started again";
}

// A switch to or from manual mode stops the core and starts another: the
// session's totals carry on through the switch's disconnect and connect,
// and start again after a plain disconnect.
TEST(TrafficE2E, TheTotalsGoOnAcrossTheDisconnectAndConnectOfASwitchOnly) {
  test::ConnectionFixture fx;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  Watchers watchers(fx.lock);
  auto total = [&] { return watchers.view()["downloadTotal"].get<std::uint64_t>(); };
  // A download through the running core until `enough` bytes were counted;
  // the source's end ends it.
  auto download_until = [&](std::uint64_t enough) {
    // Held by pointers so that the order of the end can be chosen: the source goes first, which
    // ends the body, and only then can the download's join return.
    auto source = std::make_unique<EndlessSource>();
    auto download = std::make_unique<Download>(fx.proxy_port, source->port());
    // EXPECT and not ASSERT: the lambda returns a value, which ASSERT's bare return does not
    // allow, and the two resets below should run after a failure too.
    EXPECT_TRUE(eventually([&] { return total() > enough; })) << watchers.view().dump();
    source.reset();
    download.reset();
    return total();
  };
  // More than 65,536 bytes have to be counted, that is more than four of the source's 16 KiB
  // pieces, so the total is clearly above zero before the switch.
  std::uint64_t moved = download_until(64 * 1024);

  // kCarry marks this disconnect as half of a switch; the one further down leaves it out, which is
  // the difference under test.
  ASSERT_TRUE(disconnect_blocking(&fx.events, *fx.lock, SessionEnd::kCarry));
  ASSERT_TRUE(eventually([&] { return !watchers.view()["running"].get<bool>(); }));
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual));
  ASSERT_TRUE(eventually([&] { return watchers.view()["session"] == 2 && watchers.view()["running"] == true; }));
  EXPECT_GE(total(), moved) << "the switch's core went on from the totals before it";
  // The threshold is raised by the carried total, so the second core must add traffic of its own.
  // `moved` then ends above 128 KiB, far from a total that starts again.
  moved = download_until(moved + 64 * 1024);

  ASSERT_TRUE(disconnect_blocking(&fx.events, *fx.lock));
  ASSERT_TRUE(eventually([&] { return !watchers.view()["running"].get<bool>(); }));
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  ASSERT_TRUE(eventually([&] { return watchers.view()["session"] == 3 && watchers.view()["running"] == true; }));
  // Nothing was downloaded since the last connect, so a total that started again is far below
  // `moved`, and a carried one would be at least equal to it.
  EXPECT_LT(total(), moved) << "a plain disconnect ended the session";
}

// An installed TUN service that runs nothing; `asked` runs at each status
// question, which a connect in another mode asks while it opens.
class AskedService final : public TunServiceClient {
 public:
  explicit AskedService(TunKey key) : fake_(key) {}
  Result<TunResponse> request(const TunKey& key, const TunAction& action, const TunTimeouts& timeouts) override {
    // Runs before the answer is given, so the callback sees the state in the middle of a connect
    // and must not wait for that connect to finish. An unset callback is skipped.
    if (action.kind == TunActionKind::kStatus && asked) asked();
    return fake_.request(key, action, timeouts);
  }
  std::function<void()> asked;

 private:
  FakeTunService fake_;
};

// The page reads the totals once a second, also while a switch to manual
// mode is half-way: what it reads then is what it shows until the next read.
TEST(TrafficE2E, TheTotalsShownWhileASwitchOpensItsConnectAreTheSessionsOwn) {
  test::ConnectionFixture fx;
  TunKey key{};
  // The value of the key does not matter, only that the credentials file and the service hold the
  // same one.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 3);
  ASSERT_TRUE(write_tun_credentials(fx.dir / "tun-service.json", key));
  auto service = std::make_shared<AskedService>(key);
  fx.lock->lock()->deps.tun_service = service;
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
  Watchers watchers(fx.lock);
  std::shared_ptr<PublishedConnection> connection = test::published_of(*fx.lock);
  // Asks the way the connection_traffic command does, with the published connect time read anew at
  // each call.
  auto shown = [&] {
    return (*connection_traffic_blocking(*watchers.traffic, *watchers.monitor, MonotonicClock::now(),
                                         connection->read()->connected_at))["downloadTotal"]
        .get<std::uint64_t>();
  };
  {
    auto source = std::make_unique<EndlessSource>();
    Download download(fx.proxy_port, source->port());
    ASSERT_TRUE(eventually([&] { return shown() > 64 * 1024; }));
    source.reset();  // the download's end
  }
  // The traffic stream and the connections poll are separate tasks and count at their own pace.
  // Once the transfer is over they settle on one number, and only then is `before` a fair measure.
  ASSERT_TRUE(eventually([&] { return watchers.traffic_json()["downloadTotal"] == watchers.view()["downloadTotal"]; }));
  const std::uint64_t before = shown();

  ASSERT_TRUE(disconnect_blocking(&fx.events, *fx.lock, SessionEnd::kCarry));
  // Optional, so that a question never asked is told apart from a total of zero.
  std::optional<std::uint64_t> during;
  // Set after the first connect and the disconnect, so only the switch's connect fills `during`.
  // If it asks more than once, the last total stays.
  service->asked = [&] { during = shown(); };
  ASSERT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual));
  ASSERT_TRUE(during) << "the connect did not ask the installed service";
  EXPECT_GE(*during, before) << "the session's total went back while the switch's connect opened";
  EXPECT_GE(shown(), before);
}

TEST(TrafficE2E, ARefusedStreamIsLoggedOncePerTaskWithoutTheSecret) {
  // Each request for the stream is refused with 401, so the task keeps failing and trying again.
  test::StandInCore core(Json{{"run", {{"controller", {{"/traffic", {{"status", 401}}}}}}}});
  ASSERT_TRUE(core.wait_ready());
  auto state = std::make_shared<TraySpeedState>();
  auto logs = std::make_shared<LogBuffer>();
  StreamTaskOptions options;
  options.retry_pause = 20ms;
  {
    test::IoThread io;
    CoroutineTask task(io.executor(), run_traffic_stream(core.controller, state, logs, options), "traffic stream");
    // Four requests mean that at least three attempts were refused and retried, enough for a line
    // per attempt to show up in the count.
    ASSERT_TRUE(eventually([&] { return core.records("request").size() >= 4; }));
    // The task is stopped before the log is read, so no line can be added during the count.
    ASSERT_TRUE(task.stop());
  }
  int failures = 0;
  for (const std::string& line : logs->lines()) {
    if (line.find("log.trafficStreamFailed") != std::string::npos) ++failures;
    EXPECT_EQ(line.find(core.controller.secret), std::string::npos);
  }
  EXPECT_EQ(failures, 1);
}

// A connected client with a settings store and the stand-in's record of
// controller requests.
struct PolicyFixture {
  explicit PolicyFixture(const Json& behaviour) : fx(behaviour) {
    // Set before the connect, because the core is started by it and gets its behaviour and its
    // record file through this environment.
    fx.lock->lock()->deps.core_environment = test::standin_environment(
        {{test::kBehaviourVar, fx.dir / "behaviour.json"}, {test::kRecordVar, fx.dir / "record.jsonl"}});
    EXPECT_TRUE(connect_blocking(&fx.events, *fx.lock, ConnectionMode::kSystem));
    // deps points at members of this object, so a fixture must not be copied or moved once it is
    // built.
    deps.store = store.get();
    deps.client = &client;
  }
  std::vector<std::string> put_bodies() {
    // Bodies in the order the core recorded them. Lines that do not parse, such as the empty piece
    // after the last newline, are skipped; the filter looks at the path alone, not at the method.
    std::vector<std::string> out;
    std::string text = test::read_file(fx.dir / "record.jsonl");
    for (const std::string& line : split(text, '\n')) {
      Result<Json> record = parse_json_strict(line);
      if (record && record->value("path", "") == "/app-policies") out.push_back((*record)["body"]);
    }
    return out;
  }
  // The raw text, so comparing two calls shows a rollback to be exact down to the byte.
  std::string profile() { return test::read_file(fx.dir / "config.json"); }
  std::optional<Json> setting() { return *settings_store_get(*store, "appPolicies"); }
  ConnectionState state() { return fx.lock->lock()->state; }

  // Declared first because the store's path is built from fx.dir.
  test::ConnectionFixture fx;
  std::shared_ptr<SettingsStore> store = load_settings_store(fx.dir / "settings.json");
  Result<AppPolicyResult> set(const std::string& app, const std::string& policy) {
    // The hold lasts only for this call and is released on return, so state() can lock the record
    // afterwards.
    ConnectionHold hold = hold_connection(*fx.lock);
    return set_application_policy_blocking(hold, deps, app, policy);
  }

  ControllerClient client;
  PolicyDeps deps;
};

TEST(TrafficE2E, APolicyReachesTheCoreAndAFailedPushIsRolledBack) {
  // Only the first PUT fails: the push gets the 500, and the PUT that takes it back succeeds.
  PolicyFixture p(Json{{"run", {{"controller", {{"PUT /app-policies", {{"status", 500}, {"times", 1}}}}}}}});
  ASSERT_TRUE(settings_store_set(*p.store, "appPolicies", Json{{"firefox", "proxy"}}));
  std::string profile_before = p.profile();

  Result<AppPolicyResult> refused = p.set("curl", "direct");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "native.appPolicyUnavailable");
  EXPECT_EQ(p.profile(), profile_before);
  EXPECT_EQ(p.setting(), Json({{"firefox", "proxy"}}));
  EXPECT_EQ(p.state(), ConnectionState::kConnected) << "everything was restored: the connection stays";
  // Two pushes: the new map, which was refused, and then the old map again, since a refused core
  // may still have taken the new one. Keys appear in sorted order, so curl stands before firefox.
  EXPECT_EQ(p.put_bodies(), (std::vector<std::string>{R"({"curl":"direct","firefox":"proxy"})", R"({"firefox":"proxy"})"}));

  // The same call once more: the single 500 is used up, so this time the push goes through.
  Result<AppPolicyResult> applied = p.set("curl", "direct");
  ASSERT_TRUE(applied) << applied.error().describe();
  EXPECT_TRUE(applied->applied);
  EXPECT_EQ(app_policy_result_json(*applied),
            Json::parse(R"({"policies":{"curl":"direct","firefox":"proxy"},"applied":true,"closed":0})"));
  EXPECT_EQ(p.put_bodies().back(), R"({"curl":"direct","firefox":"proxy"})");
  EXPECT_EQ(p.setting(), Json({{"curl", "direct"}, {"firefox", "proxy"}}));
  Json rules = parse_json_strict(p.profile())->at("route").at("rules");
  // The pattern matches a whole file name: /usr/bin/curl fits, /usr/bin/curl2 does not. The second
  // literal uses the delimiter j because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(rules[2], Json::parse(R"({"inbound":["quenmoor-app-direct"],"outbound":"direct",)"
                                  R"j("process_path_regex":["(?:^|/)curl(?:\\.app/|$)","^$"]})j"));
}

TEST(TrafficE2E, APushThatCannotBeUndoneInTheCoreStopsTheConnection) {
  // Without "times" each PUT fails, so the one that should restore the old map in the core is
  // refused as well.
  PolicyFixture p(Json{{"run", {{"controller", {{"PUT /app-policies", {{"status", 500}}}}}}}});
  std::string profile_before = p.profile();
  Result<AppPolicyResult> refused = p.set("curl", "block");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "native.appPolicyUnavailable") << "profile and setting were restored";
  EXPECT_EQ(p.profile(), profile_before);
  EXPECT_EQ(p.setting(), Json(nullptr)) << "a setting never stored is null after the rollback";
  // Profile and setting could be put back but the core's map could not, so the connection is ended
  // rather than left running on rules that the settings do not show.
  EXPECT_EQ(p.state(), ConnectionState::kIdle) << "the core kept a map we could not take back";
}

}  // namespace
}  // namespace qm::traffic
