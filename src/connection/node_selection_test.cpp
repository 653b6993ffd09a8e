// Node selection and the automatic group: the parser and the path encoder
// as tables, the two operations against the stand-in core's controller.

#include "connection/node_selection.h"

#include <gtest/gtest.h>

#include "connection/connection_commands.h"
#include "host/state_store.h"
#include "test_server.h"
#include "testing/programs.h"
#include "testing/standin_core.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The comparison is on dumped text, so the order of the members and the spelling of numbers count
// as well as their values.
struct ParseCase {
  const char* name;
  const char* answer;
  const char* expected;  // auto_selection_json text (members in the answer's order), or "null"
};

TEST(ParseAutoSelection, ReadsTheGroupAndItsMembersDelays) {
  // The last history entry counts: "a" with 300 then 120 gives 120, and the group's own 7 is used
  // only when the current node has no delay. In the fourth row "d" gets none, because its last
  // entry is empty although an earlier one says 9; the number 5 and "missing" name no usable
  // member. The largest unsigned 64-bit value of "e" must survive unchanged, so a signed or
  // floating delay type would fail here.
  const ParseCase cases[] = {
      {"now has a delay",
       R"({"proxies":{"__velmora_auto__":{"now":"a","all":["a","b"],"history":[{"delay":7}]},
           "a":{"history":[{"delay":300},{"delay":120}]},"b":{"history":[{"delay":55}]}}})",
       R"({"tag":"a","delay":120,"delays":{"a":120,"b":55}})"},
      {"now without history takes the group's",
       R"({"proxies":{"__velmora_auto__":{"now":"a","all":["a"],"history":[{"delay":120}]},"a":{"history":[]}}})",
       R"({"tag":"a","delay":120,"delays":{}})"},
      {"group's own delay zero is no delay",
       R"({"proxies":{"__velmora_auto__":{"now":"a","all":["a"],"history":[{"delay":0}]},"a":{}}})",
       R"({"tag":"a","delay":null,"delays":{}})"},
      {"unusable member delays are skipped",
       R"({"proxies":{"__velmora_auto__":{"now":"x","all":["a","b","c","d",5,"missing","e"]},
           "a":{"history":[{"delay":0}]},"b":{"history":[{"delay":-1}]},"c":{"history":[{"delay":1.5}]},
           "d":{"history":[{"delay":9},{}]},"e":{"history":[{"delay":18446744073709551615}]}}})",
       R"({"tag":"x","delay":null,"delays":{"e":18446744073709551615}})"},
      {"no group", R"({"proxies":{"a":{"now":"b"}}})", "null"},
      {"now not a text", R"({"proxies":{"__velmora_auto__":{"now":3}}})", "null"},
      {"proxies not an object", R"({"proxies":[]})", "null"},
  };
  for (const ParseCase& c : cases) {
    auto answer = parse_json_strict(c.answer);
    // Strict parsing must succeed first, so an expected "null" can only come from the shape of the
    // group and not from a broken row.
    ASSERT_TRUE(answer) << c.name;
    std::optional<AutoSelection> got = parse_auto_selection(*answer);
    EXPECT_EQ(got ? dump_json(auto_selection_json(*got)) : "null", c.expected) << c.name;
  }
}

// A connection record connected to a stand-in core, as the connect flow leaves it.
struct ConnectedCore {
  // The checks are EXPECT because gtest's fatal assertions return from the function, which a
  // constructor does not allow. wait_ready is therefore guarded by hand, and the record is filled
  // in even after a failed check.
  explicit ConnectedCore(const Json& behaviour) : core(behaviour) {
    EXPECT_TRUE(core.slot);
    if (core.slot) {
      EXPECT_TRUE(core.wait_ready());
    }
    // The guard lives to the end of the constructor, so the state and the controller change under
    // one lock.
    LockedConnectionRecord g = record.lock();
    g->state = ConnectionState::kConnected;
    g->controller = core.controller;
  }
  void set_secret(std::string secret) { record.lock()->controller->secret = std::move(secret); }
  // The lock is let go on return, so the operations run without it; the reference is good only
  // while the record holds this published object.
  const PublishedConnection& board() { return *record.lock()->published; }

  // Members are destroyed in reverse order, so the client and the record go before the core they
  // talk to.
  test::StandInCore core;
  ConnectionRecordLock record;
  ControllerClient client;
};

// The group's delay of 40 differs from the 33 of "n1", so a result shows which of the two was
// taken.
const Json kFixture = Json::parse(R"({"proxies":{
  "__velmora_auto__":{"now":"n1","all":["n1","direct"],"history":[{"delay":40}]},
  "n1":{"history":[{"delay":33}]},"direct":{"history":[{"delay":2}]}}})");

TEST(NodeSelection, SwitchesTheSelectorAndEncodesItsName) {
  ConnectedCore c(Json{{"run", Json::object()}});
  Result<Json> done = switch_node(c.board(), c.client, "n1", "select");
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_TRUE(done->is_null());
  // A blank and a slash both need encoding: left bare, the slash would split the name into two
  // path segments. The recorded path below shows "a%20b%2Fc".
  Result<Json> odd = switch_node(c.board(), c.client, "n1", "a b/c");
  ASSERT_FALSE(odd);  // no such group: the core refuses with 404
  EXPECT_EQ(odd.error().key, "native.nodeSwitchFailed");

  // The refused switch is recorded too, so two requests are expected; the size is asserted before
  // the entries are indexed.
  std::vector<Json> requests = c.core.records("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["path"], "/proxies/select");
  EXPECT_EQ(requests[0]["body"], R"({"name":"n1"})");
  EXPECT_EQ(requests[0]["auth_ok"], true);
  EXPECT_EQ(requests[1]["path"], "/proxies/a%20b%2Fc");
}

TEST(NodeSelection, ReadsTheAutomaticGroup) {
  ConnectedCore c(Json{{"run", {{"proxies", kFixture}}}});
  Result<OrderedJson> got = read_auto_selection(c.board(), c.client);
  ASSERT_TRUE(got) << got.error().describe();
  // The delay is 33, from the node itself, and not the group's 40. "direct" is written before "n1"
  // although "all" names them the other way round.
  EXPECT_EQ(dump_json(*got), R"({"tag":"n1","delay":33,"delays":{"direct":2,"n1":33}})");
}

// In both answer columns "null" means a success that carries JSON null, while a "native." text is
// the key of a failure.
struct AnswerCase {
  const char* name;
  Json knobs;  // controller knobs of the stand-in
  const char* select;  // switch_node's answer: "null" or the error key
  const char* read;    // read_auto_selection's answer: JSON text or the error key
};

TEST(NodeSelection, OnlyATwoHundredIsSuccess) {
  // "/proxies*" covers the switch and the read alike, whereas "GET /proxies" touches the read
  // alone, so in the last row the switch still succeeds. A 404 separates the two operations: the
  // switch fails, but the read takes it as no group and answers null. A 200 with a body that
  // breaks off has its own key, apart from a bad status.
  const AnswerCase cases[] = {
      {"redirects", {{"/proxies*", {{"status", 302}}}}, "native.nodeSwitchFailed", "native.autoNodeUnavailable"},
      {"server error", {{"/proxies*", {{"status", 503}}}}, "native.nodeSwitchFailed", "native.autoNodeUnavailable"},
      {"not found", {{"/proxies*", {{"status", 404}}}}, "native.nodeSwitchFailed", "null"},
      {"not json", {{"GET /proxies", {{"status", 200}, {"body", "{\"proxies\":"}}}}, "null",
       "native.autoNodeDataInvalid"},
  };
  for (const AnswerCase& a : cases) {
    ConnectedCore c(Json{{"run", {{"controller", a.knobs}}}});
    Result<Json> selected = switch_node(c.board(), c.client, "n1", "select");
    EXPECT_EQ(selected ? dump_json(*selected) : selected.error().key, a.select) << a.name;
    Result<Json> read = read_auto_selection(c.board(), c.client);
    EXPECT_EQ(read ? dump_json(*read) : read.error().key, a.read) << a.name;
  }
}

TEST(NodeSelection, WrongSecretIsRefused) {
  ConnectedCore c(Json{{"run", {{"proxies", kFixture}}}});
  // Set after the core has started, so the core goes on checking against the secret it was given.
  c.set_secret(std::string(64, '0'));
  Result<Json> selected = switch_node(c.board(), c.client, "n1", "select");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().key, "native.nodeSwitchFailed");
  Result<Json> read = read_auto_selection(c.board(), c.client);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().key, "native.autoNodeUnavailable");
  for (const Json& r : c.core.records("request")) EXPECT_EQ(r["auth_ok"], false);
  // Neither answer carries a secret, the wrong one or the right one.
  for (const std::string& text : {selected.error().describe(), read.error().describe()}) {
    EXPECT_EQ(text.find(std::string(64, '0')), std::string::npos) << text;
    EXPECT_EQ(text.find(c.core.controller.secret), std::string::npos) << text;
  }
}

TEST(NodeSelection, SlowControllerIsNoAnswer) {
  // The controller holds its answer for 2000 ms and the client below gives up after 300 ms.
  // Running out of time gives the same key as a refused request.
  ConnectedCore c(Json{{"run", {{"controller", {{"/proxies*", {{"delay_ms", 2000}}}}}}}});
  ControllerClient impatient(300ms);
  Result<Json> read = read_auto_selection(c.board(), impatient);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().key, "native.autoNodeUnavailable");
}

TEST(ControllerClient, BodiesAreCappedAtEightMebibytes) {
  test::TempDir dir;
  auto server = tools::TestEndpointsServer::start(test::test_endpoints_path(), dir / "state");
  ASSERT_TRUE(server) << server.error().describe();
  ControllerClient client;
  // The client needs only a port and a secret, so this test does without a connection record.
  ControllerAccess access{server->info().http_port, std::string(64, 'a')};
  auto fetch = [&](std::size_t bytes) {
    return client.send(access, {"GET", "/big?bytes=" + std::to_string(bytes), std::nullopt, true});
  };
  // The limit is inclusive: a body of exactly kControllerBodyLimit bytes arrives whole, and one
  // byte more is an error, not a shortened body.
  Result<ControllerAnswer> at_limit = fetch(kControllerBodyLimit);
  ASSERT_TRUE(at_limit) << at_limit.error().describe();
  EXPECT_EQ(at_limit->body.size(), kControllerBodyLimit);
  Result<ControllerAnswer> over = fetch(kControllerBodyLimit + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().key, "tooLarge");
  EXPECT_EQ(server->stop(), 0);
}

TEST(NodeSelection, NotConnectedAsksNothing) {
  ConnectionRecordLock idle;
  ControllerClient client;
  // A fresh record has no controller to ask. The switch must report that, while the read succeeds
  // with null. The temporary guard lasts to the end of the statement, so the lock is held during
  // this call, which is handed the board and not the record.
  Result<Json> selected = switch_node(*idle.lock()->published, client, "n1", "select");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().key, "native.nodeSwitchNotConnected");
  Result<Json> read = read_auto_selection(*idle.lock()->published, client);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->is_null());
}

TEST(NodeSelection, CommandsTakeTheirArgumentsAndTheManagedCore) {
  ConnectedCore c(Json{{"run", {{"proxies", kFixture}}}});
  // The store will hold a bare pointer to c.record. Locals are destroyed in reverse order, so call
  // and store are gone before c; declaring them the other way round would leave that pointer
  // dangling.
  auto store = std::make_shared<host::StateStore>();
  store->manage(c.record.lock()->published);
  // The record itself, not owned by the store: the switch writes its choice there.
  store->manage(std::shared_ptr<ConnectionRecordLock>(std::shared_ptr<ConnectionRecordLock>(), &c.record));
  host::Invoke call;
  call.state = store;
  call.cmd = "select_node";
  call.args = {{"tag", "direct"}};
  Result<Json> selected = select_node(call);
  ASSERT_TRUE(selected) << selected.error().key;
  // The arguments name only the node; the command itself supplies the group "select", both as the
  // key here and in the request path checked below.
  EXPECT_EQ(c.record.lock()->selections["select"], "direct");
  // A tag that is not a text must fail the command.
  call.args = {{"tag", 5}};
  EXPECT_FALSE(select_node(call));
  call.cmd = "get_auto_selection";
  call.args = Json::object();
  Result<OrderedJson> read = get_auto_selection(call);
  ASSERT_TRUE(read) << read.error().key;
  EXPECT_EQ((*read)["tag"], "n1");
  // rfind with position 0 tests for a prefix: "tag" has to come before "delay" in the text, and
  // the value of the delay is left open.
  EXPECT_EQ(dump_json(*read).rfind(R"({"tag":"n1","delay":)", 0), 0u) << dump_json(*read);
  std::vector<Json> requests = c.core.records("request");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/proxies/select");
  EXPECT_EQ(requests[0]["body"], R"({"name":"direct"})");
}

}  // namespace
}  // namespace qm
