// The controller of the built program: secret, groups, live connections,
// traffic and application policies, all checked against transfers it really
// carries.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "testing/core_fixture.h"
#include "testing/curl_calls.h"
#include "testing/loopback_http_server.h"

namespace qm::core::testing {
namespace {

// Drops the status and turns a body that does not parse into a null value, so a test that cares
// about the status calls controller_call itself.
Json get_json(const RunningCore& core, const std::string& path) {
  auto answer = controller_call(core.controller_port, kSecret, "GET", path);
  auto parsed = parse_json_strict(answer.body);
  return parsed ? *parsed : Json();
}

std::string own_executable() {
  std::array<char, 4096> path{};
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty string.
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// Polls /connections until `pick` finds an entry, for at most 5 s.
Json wait_for_connection(const RunningCore& core, const std::function<bool(const Json&)>& pick) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    Json frame = get_json(core, "/connections");
    for (const auto& c : frame.value("connections", Json::array())) {
      if (pick(c)) return c;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Running out of time gives a null value instead of a failure, which callers can check with
  // is_null().
  return nullptr;
}

bool connection_listed(const RunningCore& core, const std::string& id) {
  for (const auto& c : get_json(core, "/connections").value("connections", Json::array())) {
    if (c.value("id", "") == id) return true;
  }
  return false;
}

// A /drip download through the proxy on its own thread, ended by the test.
std::future<CurlAnswer> start_drip(const RunningCore& core, const LoopbackHttpServer& server, bool tunnel) {
  // With `tunnel` set the core lists the transfer as "HTTP Connect", without it as "HTTP";
  // CloseTest tells its two downloads apart by this.
  CurlRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/drip";
  request.proxy = core.proxy_url();
  request.tunnel = tunnel;
  // An upper bound for a transfer nobody ends. Tests compare the result with
  // CURLE_OPERATION_TIMEDOUT to tell a connection closed by the core from one that merely ran out
  // of time.
  request.timeout_ms = 20000;
  // The request is captured by copy because this function returns while the thread still uses it.
  // The future waits for its thread when destroyed, so a test should declare it after the server
  // and the core.
  return std::async(std::launch::async, [request] { return curl_perform(request); });
}

struct SecretCase {
  const char* name;
  const char* method;
  const char* path;
  const char* body;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const SecretCase& c, std::ostream* out) { *out << c.name; }

class SecretTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretTest, OnlyTheRightBearerSecretIsServed) {
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  const SecretCase& c = GetParam();
  std::string wrong(kSecret);
  // Only the last character changes, and always to a different one, so the wrong secret keeps the
  // right length and every earlier character.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // No secret, one wrong at its end and one cut short: together they catch a comparison that stops
  // early or accepts a prefix. kSecret must be longer than ten characters, or the cut would leave
  // it whole.
  for (const std::string& secret : {std::string(), wrong, std::string(kSecret).substr(0, 10)}) {
    EXPECT_EQ(controller_call(core.controller_port, secret, c.method, c.path, c.body).status, 401) << secret;
  }
  // The same call with the right secret has to succeed, which shows that the 401s came from the
  // secret and not from the route or its body. A range is used because these routes answer either
  // 200 or 204.
  long status = controller_call(core.controller_port, kSecret, c.method, c.path, c.body).status;
  EXPECT_GE(status, 200);
  EXPECT_LT(status, 300);
}

// Every body is one its route accepts, so the secret alone decides the outcome. The case names
// become test names and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Routes, SecretTest,
                         ::testing::Values(SecretCase{"Proxies", "GET", "/proxies", ""},
                                           SecretCase{"Select", "PUT", "/proxies/select", R"({"name":"n1"})"},
                                           SecretCase{"Connections", "GET", "/connections", ""},
                                           SecretCase{"CloseAll", "DELETE", "/connections", ""},
                                           SecretCase{"AppPolicies", "PUT", "/app-policies", R"({"x":"direct"})"}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ControllerTest, ProxiesListsGroupsAndTheAutomaticGroupWithMeasuredDelays) {
  LoopbackHttpServer node;  // n1's server: the urltest measures a connect to it
  RunningCore core({}, {}, true, node.port());
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  Json proxies;
  // The measurement runs beside the controller, so the first listings may come before it has
  // finished. Polling stops at the first recorded delay.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    proxies = get_json(core, "/proxies")["proxies"];
    if (!proxies["__velmora_auto__"]["history"].empty()) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // Taken only after the loop, because each round assigns `proxies` anew and would leave an
  // earlier reference dangling.
  const Json& automatic = proxies["__velmora_auto__"];
  EXPECT_EQ(automatic["type"], "URLTest");
  EXPECT_EQ(automatic["all"], Json::array({"n1", "direct"}));
  EXPECT_EQ(automatic["now"], "n1");
  ASSERT_FALSE(automatic["history"].empty());
  // Being present is not enough: a failed test is recorded as a delay of 0, as the fallback test
  // below checks for its dead member.
  EXPECT_GT(automatic["history"].back()["delay"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(proxies["n1"]["history"].empty());
  EXPECT_EQ(proxies["select"]["now"], "direct");
  EXPECT_EQ(proxies["select"]["all"], Json::array({"direct", "n1", "blocker"}));
  // Being listed in the automatic group does not give "direct" a history of its own.
  EXPECT_TRUE(proxies["direct"]["history"].empty());
}

// The Clash-style groups run as groups: the fallback group leaves a member
// whose server refuses connections for the next one that answers, and a
// request through the proxy port goes out through the member chosen.
TEST(ControllerTest, FallbackGroupMovesToTheFirstMemberThatAnswers) {
  LoopbackHttpServer node;    // "up": its server answers the group's test
  LoopbackHttpServer target;  // where the request goes
  RunningCore core([&node](Json& config, const RunningCore&) {
    Json& outbounds = config["outbounds"];
    // "down" comes first in the group and nothing is expected to listen on its port, so "up" can
    // be chosen only after "down" has failed its test.
    outbounds.push_back({{"type", "trojan"}, {"tag", "down"}, {"server", "127.0.0.1"}, {"server_port", free_port()}});
    outbounds.push_back({{"type", "trojan"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", node.port()}});
    outbounds.push_back({{"type", "clash-fallback"},
                         {"tag", "Fallback"},
                         {"outbounds", {"down", "up"}},
                         {"interval", "300s"},
                         {"timeout", "2000ms"},
                         {"lazy", true}});
    // Without this the drip below would follow the default route and its chain would say nothing
    // about the group.
    config["route"]["final"] = "Fallback";
  });
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  Json group;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The choice depends on a test that takes time, so the group may name another member at first.
  // The assertions after the loop report whatever it last showed.
  do {
    group = get_json(core, "/proxies")["proxies"]["Fallback"];
    if (group.value("now", "") == "up") break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(group["type"], "Fallback");
  EXPECT_EQ(group["all"], Json::array({"down", "up"}));
  ASSERT_EQ(group["now"], "up") << core.process->stderr_text();
  EXPECT_EQ(get_json(core, "/proxies/down")["history"].back()["delay"], 0);

  auto drip = start_drip(core, target, true);
  // The drip is the only transfer through this core, so the first entry found is the right one.
  Json connection = wait_for_connection(core, [](const Json&) { return true; });
  // The chain starts at the outbound used and ends at the group the route named. It is what shows
  // the member here, since the core speaks no trojan and connects to the target itself.
  EXPECT_EQ(connection["chains"], Json::array({"up", "Fallback"}));
  // Ends the drip, so that get() below need not wait for the 20 s limit of the transfer.
  EXPECT_EQ(controller_call(core.controller_port, kSecret, "DELETE", "/connections").status, 204);
  drip.get();
}

struct SelectCase {
  const char* name;
  const char* path;
  const char* body;
  long status;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const SelectCase& c, std::ostream* out) { *out << c.name; }

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

// Both groups are read back after every call. A refused choice must leave both on "direct", and an
// accepted one must move only the group in the path: for EncodedGroupName "my group/x" shows "n1"
// while "select" stays on "direct".
TEST_P(SelectTest, PutProxiesAnswersAndOnlyAcceptedChoicesStick) {
  RunningCore core([](Json& config, const RunningCore&) {
    // The space and the slash force the path to be encoded, which tests that the name is decoded
    // as one segment.
    config["outbounds"].push_back({{"type", "selector"}, {"tag", "my group/x"}, {"outbounds", {"direct", "n1"}}});
  });
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  const SelectCase& c = GetParam();
  EXPECT_EQ(controller_call(core.controller_port, kSecret, "PUT", c.path, c.body).status, c.status);
  Json proxies = get_json(core, "/proxies")["proxies"];
  bool accepted = c.status == 204;
  EXPECT_EQ(proxies["select"]["now"], std::string(c.path) == "/proxies/select" && accepted ? "n1" : "direct");
  EXPECT_EQ(proxies["my group/x"]["now"], std::string(c.path) != "/proxies/select" && accepted ? "n1" : "direct");
}

// The statuses separate three kinds of refusal: 404 when the group does not exist, 400 when it
// exists but cannot be set by hand or lacks the member, and 400 when the body is no object with a
// string "name".
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectTest,
    ::testing::Values(SelectCase{"Member", "/proxies/select", R"({"name":"n1"})", 204},
                      SelectCase{"EncodedGroupName", "/proxies/my%20group%2Fx", R"({"name":"n1"})", 204},
                      SelectCase{"NotAMember", "/proxies/select", R"({"name":"__velmora_auto__"})", 400},
                      SelectCase{"UnknownGroup", "/proxies/nothing", R"({"name":"n1"})", 404},
                      SelectCase{"NotASelector", "/proxies/__velmora_auto__", R"({"name":"n1"})", 400},
                      SelectCase{"BodyWithoutName", "/proxies/select", R"({"member":"n1"})", 400},
                      SelectCase{"BodyNotJson", "/proxies/select", "n1", 400}),
    [](const auto& test) { return std::string(test.param.name); });

// The parameter is true for closing everything and false for closing one connection by its id.
class CloseTest : public ::testing::TestWithParam<bool> {};

// DELETE /connections/{id} (or all of them) really ends the transfers the
// core carries; the listing shows who opened them (find_process).
TEST_P(CloseTest, DeleteEndsTheTransfersItNames) {
  bool close_all = GetParam();
  LoopbackHttpServer server;
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  auto first = start_drip(core, server, true);
  auto second = start_drip(core, server, false);
  std::string port = std::to_string(server.port());
  Json tunnel = wait_for_connection(core, [&](const Json& c) {
    // Waiting for downloaded bytes makes sure the tunnel is already carrying data, so the DELETE
    // cuts a transfer in progress and not one still connecting.
    return c["metadata"]["type"] == "HTTP Connect" && c["download"].get<std::uint64_t>() > 0;
  });
  Json plain = wait_for_connection(core, [&](const Json& c) { return c["metadata"]["type"] == "HTTP"; });
  ASSERT_FALSE(tunnel.is_null());
  ASSERT_FALSE(plain.is_null());
  EXPECT_EQ(tunnel["metadata"]["destinationPort"], port);
  EXPECT_EQ(tunnel["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(tunnel["metadata"]["network"], "tcp");
  // curl runs on threads of this test program, so the process found for the connection is the test
  // itself.
  EXPECT_EQ(tunnel["metadata"]["processPath"], own_executable());
  EXPECT_EQ(tunnel["chains"], Json::array({"direct", "select"}));
  EXPECT_EQ(tunnel["id"].get<std::string>().size(), 36u);

  std::string path = close_all ? "/connections" : "/connections/" + tunnel["id"].get<std::string>();
  EXPECT_EQ(controller_call(core.controller_port, kSecret, "DELETE", path).status, 204);
  CurlAnswer ended = first.get();
  // An endless download has no good ending, so the error must come from the core closing the
  // connection. The next check rules out the only other expected cause, the time limit.
  EXPECT_NE(ended.code, CURLE_OK);
  EXPECT_NE(ended.code, CURLE_OPERATION_TIMEDOUT) << "the transfer ran into its own time limit instead";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The entry may outlive the 204 for a moment, so its removal is polled for and not expected at
  // once.
  while (connection_listed(core, tunnel["id"]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(connection_listed(core, tunnel["id"]));
  if (close_all) {
    // Only the time limit is ruled out here; how curl reports the cut of a plain download is left
    // open.
    EXPECT_NE(second.get().code, CURLE_OPERATION_TIMEDOUT);
  } else {
    EXPECT_TRUE(connection_listed(core, plain["id"])) << "only the named connection closes";
    // Repeating the same DELETE shows that the id is really gone.
    EXPECT_EQ(controller_call(core.controller_port, kSecret, "DELETE", path).status, 404);
    EXPECT_EQ(controller_call(core.controller_port, kSecret, "DELETE", "/connections").status, 204);
    EXPECT_NE(second.get().code, CURLE_OPERATION_TIMEDOUT);
  }
}

INSTANTIATE_TEST_SUITE_P(Scope, CloseTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "All" : "One"; });

TEST(ControllerTest, TrafficLinesAddUpToTheBytesMoved) {
  constexpr std::uint64_t kBytes = 300000;
  LoopbackHttpServer server;
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  // These two are shared between the threads while both run. The plain variables below belong to
  // the streaming thread until streaming.get() has returned, and only then does the test read
  // them.
  std::atomic<int> lines{0};
  std::atomic<bool> transfer_done{false};
  std::uint64_t up = 0, down = 0;
  std::string pending;
  int lines_after_transfer = 0;
  CurlRequest stream;
  stream.url = "http://127.0.0.1:" + std::to_string(core.controller_port) + "/traffic";
  stream.headers = {std::string("Authorization: Bearer ") + kSecret};
  stream.timeout_ms = 15000;
  stream.on_data = [&](std::string_view piece) {
    pending.append(piece);
    // A piece may end in the middle of a line or hold several, so whole lines are taken off the
    // front and the rest waits in `pending` for the next piece.
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
      auto sample = parse_json_strict(pending.substr(0, lf));
      pending.erase(0, lf + 1);
      // Returning false ends the stream, here because a line was not valid JSON.
      if (!sample) return false;
      up += (*sample)["up"].get<std::uint64_t>();
      down += (*sample)["down"].get<std::uint64_t>();
      ++lines;
      // Two whole lines after the transfer: every byte has been reported.
      if (transfer_done && ++lines_after_transfer == 2) return false;
    }
    return true;
  };
  // Declared after everything the callback captures: if an assertion returns early, this future is
  // destroyed first and waits for its thread while those variables still exist.
  auto streaming = std::async(std::launch::async, [&] { return curl_perform(stream); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lines == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The download starts only after a first line has arrived, so the stream is known to be counting
  // before any byte moves.
  ASSERT_GT(lines.load(), 0);

  CurlRequest download;
  download.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/" + std::to_string(kBytes);
  download.proxy = core.proxy_url();
  download.tunnel = true;
  CurlAnswer answer = curl_perform(download);
  ASSERT_EQ(answer.body.size(), kBytes);
  transfer_done = true;
  streaming.get();
  // Down: the body plus the origin's short answer head; up: one request head.
  EXPECT_GE(down, kBytes);
  // For 300000 bytes this allows up to 300511, which leaves room for an answer head but not for
  // counting the body twice.
  EXPECT_LT(down, kBytes + 512);
  EXPECT_GT(up, 0u);
  EXPECT_LT(up, 512u);
  EXPECT_EQ(lines_after_transfer, 2);
}

TEST(ControllerTest, BlockPolicyClosesTheAppsConnectionsAndRefusesNewOnes) {
  LoopbackHttpServer server;
  RunningCore core;
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  auto drip = start_drip(core, server, true);
  ASSERT_FALSE(wait_for_connection(core, [](const Json&) { return true; }).is_null());
  // The policy is keyed by the bare file name, although the listing shows the full path, so this
  // also tests how the router matches the two.
  std::string app = own_executable().substr(own_executable().rfind('/') + 1);
  auto answer = controller_call(core.controller_port, kSecret, "PUT", "/app-policies",
                                dump_json(Json{{app, "block"}, {"other.exe", "proxy"}}));
  EXPECT_EQ(answer.status, 200);
  auto parsed = parse_json_strict(answer.body);
  ASSERT_TRUE(parsed) << answer.body;
  EXPECT_EQ((*parsed)["applied"], true);
  // Only the drip counts. The entry for "other.exe" matches no open connection and adds nothing.
  EXPECT_EQ((*parsed)["closed"], 1);
  EXPECT_NE(drip.get().code, CURLE_OPERATION_TIMEDOUT);

  CurlRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hello";
  request.proxy = core.proxy_url();
  // The refusal reaches the client as a 502 from the proxy. The same request succeeds below once
  // "{}" has cleared the policies, so the policy was the cause.
  EXPECT_EQ(curl_perform(request).status, 502);
  answer = controller_call(core.controller_port, kSecret, "PUT", "/app-policies", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(curl_perform(request).status, 200);
  // A word in the wrong case, a value that is no string, an array in place of the object, and JSON
  // that breaks off.
  for (const char* bad : {R"({"a":"Direct"})", R"({"a":1})", "[]", "{"}) {
    EXPECT_EQ(controller_call(core.controller_port, kSecret, "PUT", "/app-policies", bad).status, 400) << bad;
  }
}

}  // namespace
}  // namespace qm::core::testing
