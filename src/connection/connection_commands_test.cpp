#include "connection/connection_commands.h"

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "connection/connection.h"
#include "connection/mode_switch.h"
#include "connection/network_settings_commands.h"
#include "connection/profile_commands.h"
#include "host/invoke.h"
#include "host/state_store.h"
#include "testing/command_runner.h"
#include "testing/connection_fixture.h"
#include "testing/held_connect.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The record's commands on a runtime with ONE blocking thread, as a page
// drives them while a connect holds the lock.
class CoreCommands : public ::testing::Test {
 protected:
  CoreCommands() {
    state_->manage<ConnectionRecordLock>(record_);
    state_->manage(interrupt_);
    state_->manage(test::published_of(*record_));
    host::CommandTable& table = runner_.table();
    table.add_async("connection_state", connection_state);
    table.add_async("disconnect", disconnect_command);
    table.add_async("connect", connect_command);
    table.add_async("set_connection_mode", set_connection_mode_command);
    table.add_async("clear_profile", clear_profile);
    table.add_async("load_network_settings", load_network_settings);
    // Stands for any command that only needs a blocking thread.
    table.add_blocking("blocking_probe", [](host::Invoke&) -> Result<Json> { return Json("free"); });
  }

  std::shared_ptr<ConnectionRecordLock> record_ = make_connection_record();
  std::shared_ptr<ConnectInterrupt> interrupt_ = std::make_shared<ConnectInterrupt>(share_interrupt(*record_));
  std::shared_ptr<host::StateStore> state_ = std::make_shared<host::StateStore>();
  test::CommandRunner runner_{state_, 1};
};

TEST_F(CoreCommands, ConnectionStateAnswersWhatTheRecordLastPublishedWhileItIsHeld) {
  {
    LockedConnectionRecord locked = record_->lock();
    locked->message = "status.connecting";
    locked->state = ConnectionState::kConnecting;
    locked->running_profile = RunningProfile{3, ProfileOrigin{2, "sub-1", "Tokyo 01"}};
  }
  std::optional<test::HeldLock> connect(std::in_place, *record_);
  Result<Json> snapshot = runner_.run("connection_state", Json::object(), 10s);
  ASSERT_TRUE(snapshot) << snapshot.error().key;
  EXPECT_EQ((*snapshot)["phase"], "CONNECTING");
  EXPECT_EQ((*snapshot)["message"], "status.connecting");
  EXPECT_EQ((*snapshot)["profile"], (Json{{"revision", 3}, {"subscription", "sub-1"}, {"node", "Tokyo 01"}}));
  EXPECT_EQ(record_->waiting(), 0u) << "the read never queued for the record";
  connect.reset();

  // A holder that failed inside the record leaves what is shown in doubt.
  std::thread([this] {
    try {
      LockedConnectionRecord locked = record_->lock();
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
  Result<Json> poisoned = runner_.run("connection_state", Json::object(), 10s);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().key, kPoisonedLockText);
}

TEST_F(CoreCommands, WaitingForTheLockHoldsNoPoolThread) {
  std::optional<test::HeldLock> connect(std::in_place, *record_);
  std::vector<std::shared_ptr<test::CallAnswers>> waiting;
  for (const char* cmd : {"load_network_settings", "load_network_settings", "clear_profile", "load_network_settings"}) {
    waiting.push_back(runner_.start(cmd));
  }
  waiting.push_back(runner_.start("set_connection_mode", {{"mode", "manual"}}));
  ASSERT_TRUE(test::wait_for_waiters(*record_, waiting.size()));
  // The one blocking thread is still free for everything else.
  EXPECT_EQ(runner_.run("blocking_probe", Json::object(), 10s), Json("free"));
  for (const auto& call : waiting) EXPECT_FALSE(call->answered());
  connect.reset();
  for (const auto& call : waiting) EXPECT_TRUE(call->wait().has_value()) << "each answers once the lock is free";
}

TEST_F(CoreCommands, DisconnectRaisesTheInterruptBeforeItQueuesAnywhere) {
  std::future<bool> connect = test::start_connect_holding_lock(*record_);
  // The only blocking thread is taken: nothing queued behind it could run.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runner_.table().add_blocking("occupy", [released](host::Invoke&) -> Result<Json> {
    released.wait();
    return Json(nullptr);
  });
  std::shared_ptr<test::CallAnswers> occupied = runner_.start("occupy");

  std::shared_ptr<test::CallAnswers> stopped = runner_.start("disconnect");
  // The disconnect's own body cannot have run (no thread is free), so the
  // raise can only come from inside the dispatch.
  EXPECT_TRUE(interrupt_->raised());
  EXPECT_TRUE(connect.get()) << "the connect saw the interrupt and gave up";
  EXPECT_FALSE(stopped->answered());
  release.set_value();
  Result<Json> answer = test::answer_of(stopped->wait());
  ASSERT_TRUE(answer) << answer.error().key;
  EXPECT_EQ((*answer)["phase"], "IDLE");
  EXPECT_EQ(test::answer_of(occupied->wait()), Json(nullptr));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The connection's commands against a fixture's record, on a runtime with
// two blocking threads.
struct FixtureCommands {
  explicit FixtureCommands(test::ConnectionFixture& fx) {
    state->manage<ConnectionRecordLock>(fx.lock);
    state->manage(std::make_shared<ConnectInterrupt>(*fx.interrupt));
    state->manage(test::published_of(*fx.lock));
    host::CommandTable& table = runner.table();
    table.add_async("connect", connect_command);
    table.add_async("disconnect", disconnect_command);
    table.add_async("connection_state", connection_state);
    table.add_async("load_network_settings", load_network_settings);
    table.add_async("clear_profile", clear_profile);
  }
  std::shared_ptr<host::StateStore> state = std::make_shared<host::StateStore>();
  test::CommandRunner runner{state, 2};
};

// Until the published view shows the core being started (10 s at most).
bool wait_for_connecting(ConnectionRecordLock& record) {
  std::shared_ptr<PublishedConnection> published = test::published_of(record);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (published->read()->phase != ConnectionState::kConnecting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return published->read()->phase == ConnectionState::kConnecting;
}

TEST(CoreCommandsE2E, TheStateAnswersAtOnceWhileAConnectHoldsTheRecordInTheCoresStart) {
  // A core that takes 20 s before it opens its port: the connect holds the
  // record for all of that.
  test::ConnectionFixture fx(Json{{"run", {{"start_delay_ms", 20000}}}});
  FixtureCommands commands(fx);
  test::CommandRunner& runner = commands.runner;

  std::shared_ptr<test::CallAnswers> connect = runner.start("connect", {{"mode", "manual"}});
  ASSERT_TRUE(wait_for_connecting(*fx.lock)) << "the core is being started";
  for (int i = 0; i < 5; ++i) {
    auto asked = std::chrono::steady_clock::now();
    std::optional<Json> answer = runner.start("connection_state")->wait(10s);
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(answer.has_value()) << "no answer while the connect holds the record";
    EXPECT_LT(took, 100ms);
    Result<Json> snapshot = test::answer_of(*answer);
    ASSERT_TRUE(snapshot) << snapshot.error().key;
    EXPECT_EQ((*snapshot)["phase"], "CONNECTING");
    EXPECT_EQ((*snapshot)["mode"], "manual");
    EXPECT_EQ((*snapshot)["message"], "status.connecting");
    EXPECT_FALSE((*snapshot)["logs"].empty()) << "the log lines so far come with it";
  }
  EXPECT_FALSE(connect->answered());
  EXPECT_TRUE(runner.start("disconnect")->wait(15s).has_value());
  EXPECT_EQ(test::answer_of(connect->wait(15s)).error().key, "native.connectCancelled");
}

// While a connect waits for a core that is slow to open its port, it owns
// the connection's progress but not the record's lock: short holders get
// the lock at once, a read is answered, the profile stays the connect's,
// and a clear waits for the connect's end. Both drivers: the page's
// (a coroutine on the runtime) and the blocking one.
TEST(CoreCommandsE2E, AConnectWaitingForItsCoreLeavesTheRecordsLockFree) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking driver" : "the page's driver");
    test::ConnectionFixture fx(Json{{"run", {{"start_delay_ms", 20000}}}});
    FixtureCommands commands(fx);
    test::CommandRunner& runner = commands.runner;

    std::shared_ptr<test::CallAnswers> connect;
    std::future<Result<OrderedJson>> connecting;
    if (blocking) {
      connecting = std::async(std::launch::async, [&fx] { return connect_blocking(&fx.events, *fx.lock, ConnectionMode::kManual); });
    } else {
      connect = runner.start("connect", {{"mode", "manual"}});
    }
    ASSERT_TRUE(wait_for_connecting(*fx.lock)) << "the core is being started";

    {
      // The step that published CONNECTING may still hold the lock for a
      // moment; a connect that held it for its wait would hold it for 20 s.
      auto deadline = std::chrono::steady_clock::now() + 2s;
      bool taken = false;
      while (!taken) {
        auto [state, locked] = fx.lock->try_lock();
        if (state == ConnectionRecordLock::TryState::kAcquired) {
          taken = true;
          EXPECT_TRUE((*locked)->operation.under_way());
        } else if (std::chrono::steady_clock::now() > deadline) {
          break;
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
      ASSERT_TRUE(taken) << "the connect holds the record's lock while it waits";
    }
    auto asked = std::chrono::steady_clock::now();
    Result<Json> settings = test::answer_of(runner.start("load_network_settings")->wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "the read waited for the connect";
    ASSERT_TRUE(settings) << settings.error().key;
    EXPECT_EQ((*settings)["proxyPort"], fx.proxy_port);
    Result<std::uint64_t> mirrored = store_profile(*fx.lock, fx.dir.path(), test::read_file(fx.dir / "config.json"), ProfileStore::kMirror);
    ASSERT_FALSE(mirrored);
    EXPECT_EQ(mirrored.error().key, "native.connectionBusy") << "the profile is the connect's until it ends";
    std::shared_ptr<test::CallAnswers> cleared = runner.start("clear_profile");
    EXPECT_FALSE(cleared->wait(300ms)) << "the clear overlapped the connect";
    EXPECT_TRUE(std::filesystem::exists(fx.dir / "config.json"));

    EXPECT_TRUE(runner.start("disconnect")->wait(15s).has_value());
    std::string refusal;
    if (blocking) {
      Result<OrderedJson> answer = connecting.get();
      if (!answer) refusal = answer.error().key;
    } else if (Result<Json> answer = test::answer_of(connect->wait(15s)); !answer) {
      refusal = answer.error().key;
    }
    EXPECT_EQ(refusal, "native.connectCancelled");
    EXPECT_EQ(test::answer_of(cleared->wait(15s)), Json(nullptr)) << "the clear runs once the connect ended";
    EXPECT_FALSE(fx.lock->lock()->profile_path);
  }
}

TEST(CoreCommandsE2E, DisconnectCancelsAConnectWaitingForItsPortPastTheStatePolls) {
  test::ConnectionFixture fx(Json{{"run", {{"never_listen", true}}}});
  FixtureCommands commands(fx);
  test::CommandRunner& runner = commands.runner;

  std::shared_ptr<LogBuffer> logs = fx.lock->lock()->logs;
  std::shared_ptr<test::CallAnswers> connect = runner.start("connect", {{"mode", "manual"}});
  // The core says it will not listen: the connect waits for its port.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto waiting_for_port = [&] {
    for (const std::string& line : logs->lines()) {
      if (line.find("not listening on anything") != std::string::npos) return true;
    }
    return false;
  };
  while (!waiting_for_port() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(waiting_for_port());
  std::vector<std::shared_ptr<test::CallAnswers>> polls;
  for (int i = 0; i < 20; ++i) polls.push_back(runner.start("connection_state"));
  auto asked = std::chrono::steady_clock::now();
  std::shared_ptr<test::CallAnswers> stopped = runner.start("disconnect");
  std::optional<Json> stop_answer = stopped->wait(15s);
  // Well under a second on an idle machine. The port wait would run its full
  // kCorePortWaitLimit (30 s) otherwise; the bound only tells the two apart,
  // with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  ASSERT_TRUE(stop_answer.has_value());
  EXPECT_EQ(test::answer_of(connect->wait(15s)).error().key, "native.connectCancelled");
  for (const auto& poll : polls) EXPECT_TRUE(poll->wait(15s).has_value());
}

// A switch to or from manual mode is a disconnect and a connect: the one
// marked as the switch's keeps the connection's age across them, a plain
// disconnect ends it.
TEST(CoreCommandsE2E, TheDisconnectOfASwitchKeepsTheConnectionsAgeForTheConnectThatFollows) {
  test::ConnectionFixture fx;
  FixtureCommands commands(fx);
  test::CommandRunner& runner = commands.runner;
  auto age = [&] {
    Result<Json> snapshot = runner.run("connection_state", Json::object(), 10s);
    EXPECT_TRUE(snapshot && (*snapshot)["phase"] == "CONNECTED") << (snapshot ? snapshot->dump() : snapshot.error().key);
    return snapshot ? snapshot->value("connectedMs", std::uint64_t{0}) : 0;
  };
  auto connect = [&](const char* mode) {
    Result<Json> answer = runner.run("connect", {{"mode", mode}}, 60s);
    ASSERT_TRUE(answer) << answer.error().key;
  };

  connect("system");
  std::this_thread::sleep_for(300ms);
  const std::uint64_t before = age();
  ASSERT_GE(before, 300u);
  ASSERT_TRUE(runner.run("disconnect", {{"keepSession", true}}, 30s));
  connect("manual");
  EXPECT_GE(age(), before) << "the switch's connect goes on with the connection's age";

  ASSERT_TRUE(runner.run("disconnect", {{"keepSession", false}}, 30s));
  connect("system");
  EXPECT_LT(age(), before) << "a plain disconnect ended the connection";
  EXPECT_FALSE(runner.run("disconnect", {{"keepSession", "yes"}}, 30s)) << "a keepSession that is not a boolean";
  EXPECT_EQ(test::published_of(*fx.lock)->read()->phase, ConnectionState::kConnected) << "the refused call stopped nothing";
}

}  // namespace
}  // namespace qm
