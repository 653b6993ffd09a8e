// The proxy port's inspection and release against helper processes that
// really listen: copies of the stand-in core under names of our choosing.

#include "system_tools/port_commands.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/messages.h"
#include "connection/controller.h"
#include "testing/connection_fixture.h"
#include "child_process.h"
#include "testing/programs.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own ConnectionFixture and Reclaimer, so a token issued in one test means
// nothing in another. inspect() and release() go through a connection hold, while tests that need
// a chosen time, address or protection context call check_port_owner and reclaim_proxy_port
// directly.
class PortRelease : public ::testing::Test {
 protected:
  // A program named `name` listening on the proxy port; with `stubborn` it
  // ignores SIGTERM.
  tools::Child& start_helper(const std::string& name, bool stubborn = false) {
    // The copy's file name is the process name the inspection is expected to report, so the helper
    // must be a real file called `name`.
    fs::path program = fx.dir / name;
    fs::copy_file(test::core_path(), program);
    fs::permissions(program, fs::perms::owner_all);
    fs::path config = fx.dir / (name + ".json");
    test::write_file(config, dump_json(test::standin_config(fx.proxy_port, *reserve_controller_endpoint())));
    fs::path behaviour = fx.dir / (name + "-behaviour.json");
    test::write_file(behaviour, dump_json(Json{{"run", {{"ignore_sigterm", stubborn}}}}));
    tools::ChildOptions options;
    options.argv = {program.string(), "run", "-c", config.string()};
    options.env = {{std::string(test::kBehaviourVar), behaviour.string()}};
    helpers.push_back(tools::Child::spawn(options).value());
    // A spawned helper may not listen yet, so the port is polled until it accepts. The loop gives
    // up after 10 s, so a helper that never listens shows up in the caller's assertions instead of
    // hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!platform::tcp_accepts({"127.0.0.1", fx.proxy_port}, 100ms).value_or(false) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Valid only until the next start_helper call, because push_back may move the elements. Each
    // test here starts one helper.
    return helpers.back();
  }
  Result<Json> inspect() {
    // The hold is local and ends with this call, so a test can lock the record again afterwards.
    ConnectionHold hold = hold_connection(*fx.lock);
    return inspect_proxy_port_task(hold, reclaimer);
  }
  Result<Json> release(const std::string& token) {
    ConnectionHold hold = hold_connection(*fx.lock);
    return release_proxy_port_task(hold, reclaimer, token);
  }

  test::ConnectionFixture fx;
  Reclaimer reclaimer;
  // Declared after `fx` and therefore destroyed before it, while the fixture still exists.
  std::vector<tools::Child> helpers;
};

TEST_F(PortRelease, NamesTheHolderAndEndsItWithTheToken) {
  tools::Child& helper = start_helper("proxy-helper");
  Result<Json> inspection = inspect();
  ASSERT_TRUE(inspection) << inspection.error().describe();
  ASSERT_TRUE(inspection->is_object()) << *inspection;
  EXPECT_EQ((*inspection)["port"], fx.proxy_port);
  EXPECT_EQ((*inspection)["listeners"], Json::array({{{"pid", helper.pid()}, {"name", "proxy-helper"}}}));
  std::string token = (*inspection)["token"];
  EXPECT_EQ(token.size(), 32u);

  Result<Json> released = release(token);
  ASSERT_TRUE(released) << released.error().describe();
  EXPECT_TRUE(helper.wait_for_exit(5s));
  EXPECT_TRUE(platform::port_is_bindable(fx.proxy_port, "127.0.0.1"));
  LockedConnectionRecord locked = fx.lock->lock();
  // The 21 characters skipped are the length of a stamp such as "2025-03-09 23:59:58  ": 10 for
  // the date, 1 space, 8 for the time, 2 spaces.
  EXPECT_EQ(locked->logs->lines().back().substr(21),
            message_with_values("log.proxyPortReclaimed", {{"port", Json(fx.proxy_port)}}));
}

TEST_F(PortRelease, ProcessThatIgnoresTheRequestIsForced) {
  tools::Child& helper = start_helper("stubborn-helper", true);
  Result<Json> inspection = inspect();
  ASSERT_TRUE(inspection && inspection->is_object());
  ASSERT_TRUE(release((*inspection)["token"]));
  std::optional<int> status = helper.wait_for_exit(5s);
  ASSERT_TRUE(status);
  // A child ended by a signal reports 128 plus its number, here 128 + 9 = 137; had SIGTERM been
  // enough, it would be 143.
  EXPECT_EQ(*status, 128 + SIGKILL);
}

TEST_F(PortRelease, TokenIsOneTimeAndExpires) {
  tools::Child& helper = start_helper("proxy-helper");
  ProtectionContext context = current_protection_context();
  // Times are passed in as offsets from t0, so expiry is tested without waiting.
  MonotonicTime t0 = MonotonicClock::now();
  auto check = [&] { return check_port_owner(reclaimer, fx.proxy_port, "127.0.0.1", context, t0).value(); };
  auto reclaim = [&](const std::string& token, std::chrono::seconds later) {
    return reclaim_proxy_port(reclaimer, fx.proxy_port, "127.0.0.1", token, context, t0 + later, std::nullopt);
  };

  std::string token = check()->token;
  // 121 s is one second too late; the last part of the test shows that 120 s is still accepted.
  EXPECT_EQ(reclaim(token, 121s).error().text(), "native.portConflictChanged");
  EXPECT_EQ(reclaim(token, 1s).error().text(), "native.portConflictChanged") << "the first attempt used it up";
  // The token must come back exactly as issued, so a change of case is refused. Every refused
  // attempt uses up its token, which is why each new attempt starts with a fresh check().
  std::string upper = check()->token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reclaim(upper, 1s).error().text(), "native.portConflictChanged");
  token = check()->token;
  EXPECT_EQ(reclaim_proxy_port(reclaimer, fx.proxy_port, "0.0.0.0", token, context, t0, std::nullopt).error().text(),
            "native.portConflictChanged") << "another listen address";
  // None of the four refusals above may have ended the process.
  EXPECT_TRUE(helper.running());

  token = check()->token;
  Result<std::vector<platform::ProcessId>> ended = reclaim(token, 120s);
  ASSERT_TRUE(ended) << ended.error().describe();
  EXPECT_EQ(*ended, std::vector<platform::ProcessId>{helper.pid()});
}

// A pid alone does not identify a process. The pending record keeps the helper's pid but gets
// another start value, and the release must then refuse.
TEST_F(PortRelease, ReplacedProcessIsNeverSignalled) {
  tools::Child& helper = start_helper("proxy-helper");
  ProtectionContext context = current_protection_context();
  MonotonicTime now = MonotonicClock::now();
  std::string token = check_port_owner(reclaimer, fx.proxy_port, "127.0.0.1", context, now).value()->token;
  // The inspected process as it would look if its pid had been reused.
  reclaimer.pending.lock()->value().listeners[0].started = "1";
  EXPECT_EQ(reclaim_proxy_port(reclaimer, fx.proxy_port, "127.0.0.1", token, context, now, std::nullopt).error().text(),
            "native.portConflictChanged");
  // This helper does not ignore SIGTERM, so a signal sent by mistake would have ended it within
  // the wait.
  EXPECT_FALSE(helper.wait_for_exit(300ms));
}

TEST_F(PortRelease, RefusalsBeforeAnythingIsEnded) {
  ProtectionContext context = current_protection_context();
  MonotonicTime now = MonotonicClock::now();
  EXPECT_EQ(check_port_owner(reclaimer, 1023, "127.0.0.1", context, now).error().text(), "settings.portInvalid");
  // No helper runs yet: a free port is a success holding no inspection, not an error.
  EXPECT_FALSE(check_port_owner(reclaimer, fx.proxy_port, "127.0.0.1", context, now).value()) << "a free port";

  tools::Child& helper = start_helper("proxy-helper");
  ProtectionContext ours = context;
  // Pointing own_exe at the helper's program makes the helper count as one of our own processes,
  // which the check refuses to offer for release.
  ours.own_exe = fx.dir / "proxy-helper";
  EXPECT_EQ(check_port_owner(reclaimer, fx.proxy_port, "127.0.0.1", ours, now).error().text(),
            message_with_values("native.portOwnerProtected", {{"port", Json(fx.proxy_port)}}));
  // A refused check leaves nothing pending, so there is no token that could end the protected
  // process.
  EXPECT_FALSE(reclaimer.pending.lock()->has_value());

  fx.lock->lock()->state = ConnectionState::kConnected;
  EXPECT_EQ(inspect().error().text(), "native.connectionBusy");
  // The state is tested before the token: the same "x" is answered with connectionBusy while
  // connected and with portConflictChanged once idle.
  EXPECT_EQ(release("x").error().text(), "native.connectionBusy");
  fx.lock->lock()->state = ConnectionState::kIdle;
  EXPECT_EQ(release("x").error().text(), "native.portConflictChanged");
  EXPECT_TRUE(helper.running());
}

}  // namespace
}  // namespace qm
