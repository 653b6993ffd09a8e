#include "host/command_table.h"

#include <future>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host/args.h"
#include "host/runtime.h"
#include "host/state_store.h"
#include "testing/command_runner.h"

namespace qm::host {
namespace {

struct Watch {
  std::uint64_t ticket = 0;
};

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() : runtime_(1, 2) {
    table_.add_sync("set_connection_watch", [](Invoke& call) -> Result<Json> {
      ASSIGN_OR_RETURN(std::string kind, arg<std::string>(call, "kind"));
      ASSIGN_OR_RETURN(bool on, arg<bool>(call, "on"));
      ASSIGN_OR_RETURN(std::uint64_t ticket, arg<std::uint64_t>(call, "ticket"));
      ASSIGN_OR_RETURN(std::shared_ptr<Watch> watch, state<Watch>(call, "watch"));
      watch->ticket = ticket;
      return Json{{"kind", kind}, {"on", on}};
    });
    table_.add_sync("select_node", [](Invoke& call) -> Result<Json> {
      ASSIGN_OR_RETURN(std::string tag, arg<std::string>(call, "tag"));
      ASSIGN_OR_RETURN(std::optional<std::string> selector, optional_arg<std::string>(call, "selector"));
      return Json{{"tag", tag}, {"selector", selector ? Json(*selector) : Json(nullptr)}};
    });
    table_.add_sync("throws_sync", [](Invoke&) -> Result<Json> { throw std::runtime_error("boom"); });
    table_.add_blocking("throws_blocking", [](Invoke&) -> Result<Json> { throw std::runtime_error("boom"); });
    table_.add_blocking("fails_blocking", [](Invoke&) -> Result<Json> { return fail("native.connectionBusy"); });
    table_.add_network("throws_network", [](Invoke&) -> Result<Json> { throw std::runtime_error("boom"); });
    table_.add_network("pool_network", [](Invoke& call) -> Result<Json> {
      return Json{{"network", call.runtime->network().get_executor().running_in_this_thread()},
                  {"blocking", call.runtime->blocking().get_executor().running_in_this_thread()}};
    });
    table_.add_async("throws_before_async", [](Invoke&) -> boost::asio::awaitable<Result<Json>> {
      throw std::runtime_error("boom before the coroutine");
    });
    table_.add_async("throws_async", [](Invoke&) -> boost::asio::awaitable<Result<Json>> {
      throw std::runtime_error("boom");
      co_return Json();
    });
    table_.add_async("echo_async", [](Invoke& call) -> boost::asio::awaitable<Result<Json>> {
      co_return call.args;
    });
    state_->manage(std::make_shared<Watch>());
  }

  // Dispatches and returns the first answer frame, or nothing when the name
  // is unknown.
  std::optional<Json> call(const std::string& cmd, Json args, bool with_state = true) {
    auto answers = std::make_shared<test::CallAnswers>();
    {
      // Gone at the end of the scope: a synchronous body answers inside
      // dispatch and leaves the responder here.
      Invoke invoke;
      invoke.cmd = cmd;
      invoke.args = std::move(args);
      invoke.window = "main";
      invoke.responder = Responder(7, answers->sink());
      if (with_state) invoke.state = state_;
      if (!table_.dispatch(invoke, runtime_)) return std::nullopt;
    }
    std::optional<Json> first = answers->wait();
    EXPECT_TRUE(first.has_value()) << cmd << " did not answer";
    EXPECT_EQ(answers->settled_count(), 1u) << "every call answers exactly once";
    return first;
  }

  Runtime runtime_;
  CommandTable table_;
  std::shared_ptr<StateStore> state_ = std::make_shared<StateStore>();
};

TEST_F(CommandTableTest, UnknownNamesAndCaseVariantsAreNotFound) {
  EXPECT_FALSE(call("Select_node", Json::object()).has_value());
  EXPECT_FALSE(call("select_nodes", Json::object()).has_value());
  EXPECT_FALSE(call("", Json::object()).has_value());
  EXPECT_EQ(not_found_text("detect_other_proxies"), "Command detect_other_proxies not found");
}

// Every name is looked up, whatever its length: a registered name of any
// length runs (24 characters among them), an unregistered one is not found.
TEST_F(CommandTableTest, NamesOfEveryLengthAreLookedUp) {
  for (std::size_t length : {1u, 6u, 7u, 23u, 24u, 25u, 26u, 27u, 40u}) {
    table_.add_sync(std::string(length, 'x'), [](Invoke&) -> Result<Json> { return Json("ran"); });
  }
  for (std::size_t length = 1; length <= 41; ++length) {
    std::string name(length, 'x');
    std::optional<Json> frame = call(name, Json::object());
    EXPECT_EQ(frame.has_value(), table_.find(name) != nullptr) << length;
    if (frame) {
      EXPECT_EQ((*frame)["value"], "ran") << length;
    }
    EXPECT_FALSE(call(std::string(length, 'y'), Json::object()).has_value()) << length;
  }
}

// The grants of a table are the windows its registrations declared, and
// its refused names (granted to none, with no body); a registration without
// windows (a framework command) grants nothing here.
TEST(CommandTableGrants, AreTheDeclaredWindowsAndTheRefusedNames) {
  CommandTable table;
  auto body = [](Invoke&) -> Result<Json> { return Json(nullptr); };
  table.add_blocking("read_logs", kMainOnly, body);
  table.add_sync("connection_traffic", kMainAndSpeed, body);
  table.add_async("echo", kMainOnly, [](Invoke& call) -> boost::asio::awaitable<Result<Json>> { co_return call.args; });
  table.add_sync("plugin:event|listen", body);
  table.add_refused("detect_other_proxies");

  std::vector<std::pair<std::string, std::uint8_t>> grants;
  for (const PermissionEntry& e : table.grants()) grants.emplace_back(std::string(e.key), e.windows);
  const std::vector<std::pair<std::string, std::uint8_t>> expected = {
      {"connection_traffic", kMainWindow | kSpeedWindow},
      {"detect_other_proxies", kNoWindow},
      {"echo", kMainWindow},
      {"read_logs", kMainWindow},
  };
  EXPECT_EQ(grants, expected);
  EXPECT_EQ(table.find("detect_other_proxies"), nullptr);
  EXPECT_NE(table.find("plugin:event|listen"), nullptr);
  EXPECT_EQ(table.names().size(), 4u);
}

struct ArgCase {
  const char* name;
  Json args;
  bool ok;
  std::string error;  // expected error text when !ok
};

class ArgumentTest : public CommandTableTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentTest, ConvertsStrictlyWithTheFrameworkTexts) {
  const ArgCase& c = GetParam();
  std::optional<Json> frame = call("set_connection_watch", c.args);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)["id"], 7);
  EXPECT_EQ((*frame)["ok"], c.ok) << frame->dump();
  if (!c.ok) {
    EXPECT_EQ((*frame)["error"], c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTest,
    ::testing::Values(
        ArgCase{"valid", {{"kind", "summary"}, {"on", true}, {"ticket", 3}}, true, ""},
        ArgCase{"missing_key", {{"kind", "summary"}, {"on", true}}, false,
                "command set_connection_watch missing required key ticket"},
        ArgCase{"fractional_ticket", {{"kind", "summary"}, {"on", true}, {"ticket", 1.5}}, false,
                "invalid args `ticket` for command `set_connection_watch`: invalid value: floating point `1.5`, "
                "expected u64"},
        ArgCase{"negative_ticket", {{"kind", "summary"}, {"on", true}, {"ticket", -1}}, false,
                "invalid args `ticket` for command `set_connection_watch`: invalid value: integer `-1`, expected u64"},
        ArgCase{"bool_as_string", {{"kind", "summary"}, {"on", "true"}, {"ticket", 1}}, false,
                "invalid args `on` for command `set_connection_watch`: invalid type: string \"true\", expected a "
                "boolean"},
        ArgCase{"null_required", {{"kind", nullptr}, {"on", true}, {"ticket", 1}}, false,
                "invalid args `kind` for command `set_connection_watch`: invalid type: null, expected a string"}),
    [](const ::testing::TestParamInfo<ArgCase>& p) { return std::string(p.param.name); });

TEST_F(CommandTableTest, OptionalArgumentMayBeAbsentOrNull) {
  std::optional<Json> absent = call("select_node", {{"tag", "a"}});
  std::optional<Json> null = call("select_node", {{"tag", "a"}, {"selector", nullptr}});
  std::optional<Json> given = call("select_node", {{"tag", "a"}, {"selector", "g"}});
  ASSERT_TRUE(absent && null && given);
  EXPECT_EQ((*absent)["value"]["selector"], nullptr);
  EXPECT_EQ((*null)["value"]["selector"], nullptr);
  EXPECT_EQ((*given)["value"]["selector"], "g");
}

TEST_F(CommandTableTest, UnmanagedStateAnswersNoDeveloperTextAndTheBodyDoesNotRun) {
  Invoke invoke;
  invoke.cmd = "set_connection_watch";
  invoke.args = {{"kind", "k"}, {"on", true}, {"ticket", 9}};
  Result<std::shared_ptr<Watch>> missing = state<Watch>(invoke, "watch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().key, "native.commandFailed");
  EXPECT_EQ(missing.error().detail,
            "state not managed for field `watch` on command `set_connection_watch`. You must call `.manage()` "
            "before using this command")
      << "the log still names what is missing";

  std::optional<Json> frame = call("set_connection_watch", invoke.args, false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)["error"], "native.commandFailed");
  EXPECT_EQ(state_->get<Watch>()->ticket, 0u);
}

TEST_F(CommandTableTest, NetworkBodiesRunOnTheNetworkPool) {
  std::optional<Json> frame = call("pool_network", Json::object());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)["value"], Json::parse(R"({"blocking":false,"network":true})"));
}

TEST_F(CommandTableTest, AnAsyncBodyStartsInsideDispatch) {
  // What a body does before its coroutine starts happens on the calling
  // thread, before dispatch returns: disconnect raises its interrupt there.
  std::thread::id caller;
  bool started_inside = false;
  table_.add_async("eager_async", [&](Invoke&) -> boost::asio::awaitable<Result<Json>> {
    caller = std::this_thread::get_id();
    return []() -> boost::asio::awaitable<Result<Json>> { co_return Json("later"); }();
  });
  auto answers = std::make_shared<test::CallAnswers>();
  Invoke invoke;
  invoke.cmd = "eager_async";
  invoke.responder = Responder(7, answers->sink());
  ASSERT_TRUE(table_.dispatch(invoke, runtime_));
  started_inside = caller == std::this_thread::get_id();
  EXPECT_TRUE(started_inside);
  EXPECT_EQ(test::answer_of(answers->wait()), Json("later"));
}

TEST_F(CommandTableTest, EveryKindAnswersOnceEvenWhenTheBodyThrows) {
  for (const char* name : {"throws_sync", "throws_blocking", "throws_network", "throws_async", "throws_before_async"}) {
    std::optional<Json> frame = call(name, Json::object());
    ASSERT_TRUE(frame.has_value()) << name;
    EXPECT_EQ((*frame)["ok"], false) << name;
    EXPECT_EQ((*frame)["error"], "native.commandFailed") << name;
  }
  std::optional<Json> failed = call("fails_blocking", Json::object());
  EXPECT_EQ((*failed)["error"], "native.connectionBusy");
  std::optional<Json> echoed = call("echo_async", {{"x", 1}});
  EXPECT_EQ((*echoed)["value"]["x"], 1);
}

TEST(Responder, AnswersOnceAndADroppedCallStillGetsAnAnswer) {
  std::vector<std::string> frames;
  {
    Responder r(1, [&](std::string f) { frames.push_back(std::move(f)); });
    r.resolve(Json(1));
    r.reject("late");
  }
  { Responder dropped(2, [&](std::string f) { frames.push_back(std::move(f)); }); }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], R"({"id":1,"ok":true,"value":1})");
  EXPECT_EQ(frames[1], R"({"error":"native.commandDropped","id":2,"ok":false})");
}

// The bridge is where an error becomes text: the key alone or the key with
// its values, exactly as pages and stored records have always read it; the
// detail stays in the log.
TEST(Responder, AnswersAnErrorAsItsKeyAndValuesWithoutTheDetail) {
  struct Case {
    const char* name;
    Error error;
    std::string frame;
  };
  const Case cases[] = {
      {"key only", Error{"native.connectionBusy", {}, {}}, R"({"error":"native.connectionBusy","id":1,"ok":false})"},
      {"detail stays out", Error{"native.cachePathInvalid", "secret /home/u/.x: Permission denied", {}},
       R"({"error":"native.cachePathInvalid","id":1,"ok":false})"},
      {"values", Error{"native.proxyPortUnavailable", "bind failed", {{"port", Json(7890)}}},
       R"({"error":"{\"key\":\"native.proxyPortUnavailable\",\"values\":{\"port\":7890}}","id":1,"ok":false})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> frames;
    Responder r(1, [&](std::string f) { frames.push_back(std::move(f)); });
    r.answer(Result<OutgoingJson>(std::unexpected(c.error)));
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0], c.frame) << c.name;
  }
}

}  // namespace
}  // namespace qm::host
