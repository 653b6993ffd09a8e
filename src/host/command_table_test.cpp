/*
 * Exercises the command table from registration to answer frame, along with the argument readers
 * and the responder it relies on. The fixture registers small commands that succeed, fail or throw
 * in each kind; its call() builds an Invoke, dispatches it on a real Runtime, waits for the frame
 * and checks that exactly one answer was settled. ArgumentTest adds two commands and runs a list
 * of bad arguments through the same path. The remaining tests need no runtime and use a bare
 * table, Invoke or Responder directly.
 */
#include "host/command_table.h"

#include <future>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "host/args.h"
#include "host/runtime.h"
#include "host/state_store.h"
#include "testing/command_runner.h"

namespace qm::host {
namespace {

// State shared with set_connection_watch. The ticket stays 0 until that body gets as far as
// storing one, which lets a test tell whether it did.
struct Watch {
  std::uint64_t ticket = 0;
};

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() : runtime_(1, 2) {
    // ASSIGN_OR_RETURN leaves at the first failure, so the order of these reads decides which
    // refusal a call with several bad arguments gets: kind, on, ticket, then the state. The watch
    // is written only when all four have succeeded.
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
      // An absent selector and a null one both arrive as an empty optional, and the answer then
      // carries an explicit null.
      ASSIGN_OR_RETURN(std::optional<std::string> selector, optional_arg<std::string>(call, "selector"));
      return Json{{"tag", tag}, {"selector", selector ? Json(*selector) : Json(nullptr)}};
    });
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void, which the table's body type does not accept.
    table_.add_sync("throws_sync", [](Invoke&) -> Result<Json> { throw std::runtime_error("boom"); });
    table_.add_blocking("throws_blocking", [](Invoke&) -> Result<Json> { throw std::runtime_error("boom"); });
    table_.add_blocking("fails_blocking", [](Invoke&) -> Result<Json> { return fail("native.connectionBusy"); });
    table_.add_network("throws_network", [](Invoke&) -> Result<Json> { throw std::runtime_error("boom"); });
    // Answers which pool's thread it is on by asking both executors, so a body sent to the wrong
    // pool shows up in the answer itself.
    table_.add_network("pool_network", [](Invoke& call) -> Result<Json> {
      return Json{{"network", call.runtime->network().get_executor().running_in_this_thread()},
                  {"blocking", call.runtime->blocking().get_executor().running_in_this_thread()}};
    });
    // Without a co_return this lambda is an ordinary function, so it throws while dispatch is
    // calling it and no awaitable ever exists.
    table_.add_async("throws_before_async", [](Invoke&) -> boost::asio::awaitable<Result<Json>> {
      throw std::runtime_error("boom before the coroutine");
    });
    table_.add_async("throws_async", [](Invoke&) -> boost::asio::awaitable<Result<Json>> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine: the throw above then happens when the
      // coroutine is resumed and ends in co_spawn's completion handler, not in dispatch's own
      // catch.
      co_return Json();
    });
    // Reads the call through a reference after dispatch may have returned, which works because
    // dispatch keeps the moved Invoke in shared ownership until the coroutine is done.
    table_.add_async("echo_async", [](Invoke& call) -> boost::asio::awaitable<Result<Json>> {
      co_return call.args;
    });
    state_->manage(std::make_shared<Watch>());
  }

  // Dispatches and returns the first answer frame, or nothing when the name
  // is unknown.
  std::optional<Json> call(const std::string& cmd, Json args, bool with_state = true) {
    // Shared because an answer may come from a pool or io thread after the Invoke below has gone.
    auto answers = std::make_shared<test::CallAnswers>();
    {
      // Gone at the end of the scope: a synchronous body answers inside
      // dispatch and leaves the responder here.
      Invoke invoke;
      invoke.cmd = cmd;
      invoke.args = std::move(args);
      invoke.window = "main";
      // The id 7 has to come back in the frame; ArgumentTest checks it.
      invoke.responder = Responder(7, answers->sink());
      if (with_state) invoke.state = state_;
      // An unknown name returns before the wait below, so nothing the dropped responder sends is
      // taken for an answer of the command.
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

// The lookup compares whole names byte by byte: a capital letter, one extra character or an empty
// name finds nothing. The text for a short name carries it in full.
TEST_F(CommandTableTest, UnknownNamesAndCaseVariantsAreNotFound) {
  EXPECT_FALSE(call("Select_node", Json::object()).has_value());
  EXPECT_FALSE(call("select_nodes", Json::object()).has_value());
  EXPECT_FALSE(call("", Json::object()).has_value());
  EXPECT_EQ(not_found_text("detect_other_proxies"), "Command detect_other_proxies not found");
}

// Every name is looked up, whatever its length: a registered name of any
// length runs (24 characters among them), an unregistered one is not found.
TEST_F(CommandTableTest, NamesOfEveryLengthAreLookedUp) {
  // These lengths must stay distinct, since registering the same name twice aborts the process.
  for (std::size_t length : {1u, 6u, 7u, 23u, 24u, 25u, 26u, 27u, 40u}) {
    table_.add_sync(std::string(length, 'x'), [](Invoke&) -> Result<Json> { return Json("ran"); });
  }
  // Runs to 41, one past the longest registered name, so both sides of each registered length are
  // tried as well.
  for (std::size_t length = 1; length <= 41; ++length) {
    std::string name(length, 'x');
    std::optional<Json> frame = call(name, Json::object());
    EXPECT_EQ(frame.has_value(), table_.find(name) != nullptr) << length;
    if (frame) {
      EXPECT_EQ((*frame)["value"], "ran") << length;
    }
    // A name of the same length in another letter was not registered, so a match by length alone
    // would fail here.
    EXPECT_FALSE(call(std::string(length, 'y'), Json::object()).has_value()) << length;
  }
}

// The grants of a table are the windows its registrations declared, and
// its refused names (granted to none, with no body); a registration without
// windows (a framework command) grants nothing here.
TEST(CommandTableGrants, AreTheDeclaredWindowsAndTheRefusedNames) {
  CommandTable table;
  // Captures nothing, so the registrations can each take a copy. No call is dispatched in this
  // test and the body does not run.
  auto body = [](Invoke&) -> Result<Json> { return Json(nullptr); };
  table.add_blocking("read_logs", kMainOnly, body);
  table.add_sync("connection_traffic", kMainAndSpeed, body);
  table.add_async("echo", kMainOnly, [](Invoke& call) -> boost::asio::awaitable<Result<Json>> { co_return call.args; });
  // Registered without windows: find() must know it while grants() leaves it out.
  table.add_sync("plugin:event|listen", body);
  table.add_refused("detect_other_proxies");

  std::vector<std::pair<std::string, std::uint8_t>> grants;
  for (const PermissionEntry& e : table.grants()) grants.emplace_back(std::string(e.key), e.windows);
  // In name order, not in order of registration: detect_other_proxies was added last and still
  // comes second. kMainAndSpeed shows up as the two window bits combined.
  const std::vector<std::pair<std::string, std::uint8_t>> expected = {
      {"connection_traffic", kMainWindow | kSpeedWindow},
      {"detect_other_proxies", kNoWindow},
      {"echo", kMainWindow},
      {"read_logs", kMainWindow},
  };
  EXPECT_EQ(grants, expected);
  EXPECT_EQ(table.find("detect_other_proxies"), nullptr);
  EXPECT_NE(table.find("plugin:event|listen"), nullptr);
  // Five names were registered, and the refused one does not count as a command, which leaves
  // four.
  EXPECT_EQ(table.names().size(), 4u);
}

// A refused argument answers its name and what it must be; the literal
// wraps the name so that the page never reads it as a key.
Json refusal(const char* key, const char* name, Json expected = nullptr) {
  Json values{{"name", {{"literal", name}}}};
  // Left out altogether when null, as for a missing argument, where the answer names the argument
  // but no expected kind.
  if (!expected.is_null()) values["expected"] = std::move(expected);
  return Json{{"key", key}, {"values", std::move(values)}};
}

// Returns a JSON string, not an object, because the expected kind is a message encoded as text
// inside the outer one. For 0 and 65535 the values part reads {"max":65535,"min":0}; the
// comparison is on that text, so member order and spacing matter.
Json whole_number(std::uint64_t min, std::uint64_t max) {
  return Json{{"key", "native.argumentKindWholeNumber"}, {"values", {{"min", min}, {"max", max}}}}.dump();
}

// One call and its outcome. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct ArgCase {
  const char* name;
  const char* cmd;
  Json args;
  Json error;  // the refusal's message, null when the call succeeds
};

// The base constructor has run first, so cases can use the fixture's commands as well as the two
// added here. Each case gets a fresh table and runtime.
class ArgumentTest : public CommandTableTest, public ::testing::WithParamInterface<ArgCase> {
 protected:
  ArgumentTest() {
    table_.add_sync("save_port", [](Invoke& call) -> Result<Json> {
      // The target type sets the range: 65535 is the largest value that fits, so 65536 is refused
      // by one.
      ASSIGN_OR_RETURN(std::uint16_t port, arg<std::uint16_t>(call, "port"));
      return Json(port);
    });
    // A record argument read as the stores read theirs.
    table_.add_sync("save_settings", [](Invoke& call) -> Result<Json> {
      struct Settings {
        std::uint16_t proxy_port = 0;
        std::string listen;
        bool allow_lan = false;
      };
      // Built on the first call and reused afterwards. The member names are those of the JSON, and
      // they appear in refusals as a path such as settings.proxyPort.
      static const JsonRecord<Settings> kRecord = JsonRecord<Settings>("NetworkSettings")
                                                      .field("proxyPort", &Settings::proxy_port)
                                                      .field("listen", &Settings::listen)
                                                      .field("allowLan", &Settings::allow_lan);
      ASSIGN_OR_RETURN(Json raw, arg<Json>(call, "settings"));
      auto settings = kRecord.read(raw);
      // The reader's own words, struct name included, are passed on here. The test below checks
      // that the struct name does not reach the page.
      if (!settings) return fail(invalid_record_argument(call.cmd, "settings", settings.error() + " in struct NetworkSettings"));
      return Json(settings->proxy_port);
    });
  }
};

// Hostile frames: whatever a caller sends, the answer is a message the page
// translates, naming the argument and what it must be, never a parser's
// words, a type of ours or the value sent.
TEST_P(ArgumentTest, RefusalsNameTheArgumentAndWhatItMustBe) {
  const ArgCase& c = GetParam();
  std::optional<Json> frame = call(c.cmd, c.args);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)["id"], 7);
  EXPECT_EQ((*frame)["ok"], c.error.is_null()) << frame->dump();
  // A case with a null error expects success, and its frame has no error text to examine.
  if (c.error.is_null()) return;
  const std::string text = (*frame)["error"].get<std::string>();
  // Parsing with exceptions off turns text that is not JSON into a failed comparison, with the
  // text printed, where a throw would hide it.
  EXPECT_EQ(Json::parse(text, nullptr, false), c.error) << text;
  EXPECT_LT(text.size(), 200u) << "nothing of the value sent comes back";
  // Fragments of converter wording and type names, plus AAAA, which would betray an echo of kHuge.
  // The message's own member called expected does not match, since a quote follows it and not a
  // space.
  for (const char* internal : {"invalid type", "invalid value", "expected a", "expected u", "u16", "u64", "struct",
                               "NetworkSettings", "sequence", "`", "missing required", "command", "AAAA"}) {
    EXPECT_EQ(text.find(internal), std::string::npos) << internal << " in " << text;
  }
}

// 1,048,576 letters, a NUL and a tail, 1,048,581 bytes in all. The NUL is built as a string of its
// own because a literal holding it would be cut off there when appended.
const std::string kHuge = std::string(1 << 20, 'A') + std::string(1, '\0') + "tail";

// Apart from the valid one, each case breaks one thing, so the refusal has a single cause. The
// ticket is unsigned, so 1.5 and -1 are both refused as not being a count. Faults in a record name
// the field by its path, while the huge unknown member is blamed on settings as a whole, because
// its name came from the caller and must not be echoed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTest,
    ::testing::Values(
        ArgCase{"valid", "set_connection_watch", {{"kind", "summary"}, {"on", true}, {"ticket", 3}}, nullptr},
        ArgCase{"missing_key", "set_connection_watch", {{"kind", "summary"}, {"on", true}},
                refusal("native.argumentMissing", "ticket")},
        ArgCase{"fractional_ticket", "set_connection_watch", {{"kind", "summary"}, {"on", true}, {"ticket", 1.5}},
                refusal("native.argumentInvalid", "ticket", "native.argumentKindCount")},
        ArgCase{"negative_ticket", "set_connection_watch", {{"kind", "summary"}, {"on", true}, {"ticket", -1}},
                refusal("native.argumentInvalid", "ticket", "native.argumentKindCount")},
        ArgCase{"bool_as_string", "set_connection_watch", {{"kind", "summary"}, {"on", "true"}, {"ticket", 1}},
                refusal("native.argumentInvalid", "on", "native.argumentKindBoolean")},
        ArgCase{"null_required", "set_connection_watch", {{"kind", nullptr}, {"on", true}, {"ticket", 1}},
                refusal("native.argumentInvalid", "kind", "native.argumentKindText")},
        ArgCase{"huge_text_for_a_boolean", "set_connection_watch", {{"kind", "summary"}, {"on", kHuge}, {"ticket", 1}},
                refusal("native.argumentInvalid", "on", "native.argumentKindBoolean")},
        ArgCase{"port_out_of_range", "save_port", {{"port", 65536}}, refusal("native.argumentInvalid", "port", whole_number(0, 65535))},
        ArgCase{"port_as_list", "save_port", {{"port", Json::array({1})}},
                refusal("native.argumentInvalid", "port", whole_number(0, 65535))},
        ArgCase{"record_field_out_of_range", "save_settings",
                {{"settings", {{"proxyPort", 65536}, {"listen", "127.0.0.1"}, {"allowLan", false}}}},
                refusal("native.argumentInvalid", "settings.proxyPort", whole_number(0, 65535))},
        ArgCase{"record_field_huge_text", "save_settings",
                {{"settings", {{"proxyPort", 1}, {"listen", "127.0.0.1"}, {"allowLan", kHuge}}}},
                refusal("native.argumentInvalid", "settings.allowLan", "native.argumentKindBoolean")},
        ArgCase{"record_field_missing", "save_settings", {{"settings", {{"proxyPort", 1}, {"allowLan", false}}}},
                refusal("native.argumentMissing", "settings.listen")},
        ArgCase{"record_not_a_record", "save_settings", {{"settings", "x"}},
                refusal("native.argumentInvalid", "settings", "native.argumentKindRecord")},
        ArgCase{"record_huge_unknown_member", "save_settings",
                {{"settings", {{"proxyPort", 1}, {"listen", "a"}, {"allowLan", false}, {kHuge, 1}}}},
                refusal("native.argumentUnusable", "settings")}),
    [](const ::testing::TestParamInfo<ArgCase>& p) { return std::string(p.param.name); });

// The log keeps the technical words, with the value sent cut short.
TEST(ArgumentDetail, KeepsTheConvertersWordsCutShort) {
  Invoke invoke;
  invoke.cmd = "set_connection_watch";
  // Three failures in one call: a value of the wrong type, a number that is not whole, and kind
  // left out.
  invoke.args = {{"on", kHuge}, {"ticket", 1.5}};
  Result<bool> on = arg<bool>(invoke, "on");
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(on.error().detail.starts_with("invalid args `on` for command `set_connection_watch`: invalid type: string"))
      << on.error().detail.substr(0, 200);
  // The value sent is over a million bytes, so a bound of 400 holds only if it was cut. The NUL
  // sits after all the letters and must not survive either.
  EXPECT_LT(on.error().detail.size(), 400u);
  EXPECT_EQ(on.error().detail.find('\0'), std::string::npos);
  Result<std::uint64_t> ticket = arg<std::uint64_t>(invoke, "ticket");
  ASSERT_FALSE(ticket.has_value());
  // The log names the rejected value and the wanted type; for the same fault the page is told only
  // that the argument must be a count.
  EXPECT_EQ(ticket.error().detail,
            "invalid args `ticket` for command `set_connection_watch`: invalid value: floating point `1.5`, expected u64");
  EXPECT_EQ(arg<std::string>(invoke, "kind").error().detail, "command set_connection_watch missing required key kind");
}

TEST_F(CommandTableTest, OptionalArgumentMayBeAbsentOrNull) {
  std::optional<Json> absent = call("select_node", {{"tag", "a"}});
  std::optional<Json> null = call("select_node", {{"tag", "a"}, {"selector", nullptr}});
  std::optional<Json> given = call("select_node", {{"tag", "a"}, {"selector", "g"}});
  // All three must have been answered before they are dereferenced below.
  ASSERT_TRUE(absent && null && given);
  EXPECT_EQ((*absent)["value"]["selector"], nullptr);
  EXPECT_EQ((*null)["value"]["selector"], nullptr);
  EXPECT_EQ((*given)["value"]["selector"], "g");
}

TEST_F(CommandTableTest, UnmanagedStateAnswersNoDeveloperTextAndTheBodyDoesNotRun) {
  Invoke invoke;
  invoke.cmd = "set_connection_watch";
  invoke.args = {{"kind", "k"}, {"on", true}, {"ticket", 9}};
  // Asked directly on an Invoke that was given no state, because the detail checked below does not
  // appear in an answer frame.
  Result<std::shared_ptr<Watch>> missing = state<Watch>(invoke, "watch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().key, "native.commandFailed");
  EXPECT_EQ(missing.error().detail,
            "state not managed for field `watch` on command `set_connection_watch`. You must call `.manage()` "
            "before using this command")
      << "the log still names what is missing";

  // The arguments are all valid, so the missing state is the only thing left to fail.
  std::optional<Json> frame = call("set_connection_watch", invoke.args, false);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)["error"], "native.commandFailed");
  // The call carried ticket 9. The fixture's own watch still holds 0, so the body left before its
  // assignment.
  EXPECT_EQ(state_->get<Watch>()->ticket, 0u);
}

TEST_F(CommandTableTest, NetworkBodiesRunOnTheNetworkPool) {
  std::optional<Json> frame = call("pool_network", Json::object());
  ASSERT_TRUE(frame.has_value());
  // Both flags matter: true for one pool and false for the other shows that the two are separate.
  EXPECT_EQ((*frame)["value"], Json::parse(R"({"blocking":false,"network":true})"));
}

TEST_F(CommandTableTest, AnAsyncBodyStartsInsideDispatch) {
  // What a body does before its coroutine starts happens on the calling
  // thread, before dispatch returns: disconnect raises its interrupt there.
  std::thread::id caller;
  bool started_inside = false;
  // Not a coroutine itself: it notes the thread, then returns the awaitable of an inner one. The
  // locals it refers to are touched only during dispatch.
  table_.add_async("eager_async", [&](Invoke&) -> boost::asio::awaitable<Result<Json>> {
    caller = std::this_thread::get_id();
    // The inner lambda is a temporary, gone before its coroutine runs, and may be so because it
    // captures nothing the coroutine would read.
    return []() -> boost::asio::awaitable<Result<Json>> { co_return Json("later"); }();
  });
  auto answers = std::make_shared<test::CallAnswers>();
  Invoke invoke;
  invoke.cmd = "eager_async";
  invoke.responder = Responder(7, answers->sink());
  ASSERT_TRUE(table_.dispatch(invoke, runtime_));
  // Equal only if the body ran during dispatch. Had the wrapper in add_async_answer been a
  // coroutine, the body would have waited until that was resumed.
  started_inside = caller == std::this_thread::get_id();
  EXPECT_TRUE(started_inside);
  EXPECT_EQ(test::answer_of(answers->wait()), Json("later"));
}

TEST_F(CommandTableTest, EveryKindAnswersOnceEvenWhenTheBodyThrows) {
  // Three routes lead to the same key: run_guarded for the sync, blocking and network bodies, the
  // catch in dispatch for throws_before_async, and the completion handler for throws_async. call()
  // checks the number of answers each time.
  for (const char* name : {"throws_sync", "throws_blocking", "throws_network", "throws_async", "throws_before_async"}) {
    std::optional<Json> frame = call(name, Json::object());
    ASSERT_TRUE(frame.has_value()) << name;
    EXPECT_EQ((*frame)["ok"], false) << name;
    EXPECT_EQ((*frame)["error"], "native.commandFailed") << name;
  }
  std::optional<Json> failed = call("fails_blocking", Json::object());
  // A failure that is returned, not thrown, keeps its own key.
  EXPECT_EQ((*failed)["error"], "native.connectionBusy");
  std::optional<Json> echoed = call("echo_async", {{"x", 1}});
  EXPECT_EQ((*echoed)["value"]["x"], 1);
}

TEST(Responder, AnswersOnceAndADroppedCallStillGetsAnAnswer) {
  std::vector<std::string> frames;
  {
    // The inner scopes matter: a responder answers for a dropped call in its destructor, which
    // must have run before the frames are counted. The first one has already answered, so neither
    // the late reject nor its destruction adds a frame.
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
  // Without values the error is the bare key. With them it is JSON text inside a JSON string,
  // hence the escaped quotes, and a page has to parse it a second time.
  const Case cases[] = {
      {"key only", Error{"native.connectionBusy", {}, {}}, R"({"error":"native.connectionBusy","id":1,"ok":false})"},
      {"detail stays out", Error{"native.cachePathInvalid", "secret /home/u/.x: Permission denied", {}},
       R"({"error":"native.cachePathInvalid","id":1,"ok":false})"},
      {"values", Error{"native.proxyPortUnavailable", "bind failed", {{"port", Json(7890)}}},
       R"({"error":"{\"key\":\"native.proxyPortUnavailable\",\"values\":{\"port\":7890}}","id":1,"ok":false})"},
  };
  for (const Case& c : cases) {
    // Declared before the responder and so destroyed after it, because the sink writes here
    // through a reference.
    std::vector<std::string> frames;
    Responder r(1, [&](std::string f) { frames.push_back(std::move(f)); });
    // The error is wrapped in the same result type that dispatch hands to answer().
    r.answer(Result<OutgoingJson>(std::unexpected(c.error)));
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0], c.frame) << c.name;
  }
}

}  // namespace
}  // namespace qm::host
