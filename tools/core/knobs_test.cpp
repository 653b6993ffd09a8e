// Start-up, exit and fault knobs of the built program, and its refusal of
// bad configurations.

#include <gtest/gtest.h>

#include <thread>

#include "testing/core_fixture.h"
#include "testing/curl_calls.h"
#include "testing/loopback_http_server.h"

namespace qm::core::testing {
namespace {

// A behaviour file in `dir` and the environment that names it.
ChildProcess::Env behaviour_env(const TempDir& dir, const Json& behaviour) {
  // The path that dir.write returns becomes the value of the variable. Tests declare the TempDir
  // before the core that uses it, so the directory object outlives the core.
  return {{"QUENMOOR_CORE_BEHAVIOUR", dir.write("behaviour.json", dump_json(behaviour))},
          {"QUENMOOR_CORE_RECORD", (dir.path() / "record.jsonl").string()}};
}

std::vector<Json> record_lines(const TempDir& dir) {
  std::vector<Json> lines;
  std::string text = read_file(dir.path() / "record.jsonl");
  // Only text that ends in a newline counts as a line, so a record still being written is left
  // out. A line that does not parse is skipped, and a test that checks the number of lines then
  // fails.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = parse_json_strict(text.substr(start, end - start));
    if (line) lines.push_back(*line);
  }
  return lines;
}

struct BadConfigCase {
  const char* name;
  std::function<void(Json&)> spoil;
  std::string text;  // used instead of the document when not empty
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const BadConfigCase& c, std::ostream* out) { *out << c.name; }

class BadConfigTest : public ::testing::TestWithParam<BadConfigCase> {};

TEST_P(BadConfigTest, RefusedAtOnceWithFatalAndExitOne) {
  const BadConfigCase& c = GetParam();
  TempDir dir;
  std::uint16_t port = free_port();
  Json config = standard_config(port, free_port(), 9);
  if (c.spoil) c.spoil(config);
  // The text "missing" is a marker and not file content: the path then names a file that was never
  // written. With an empty text the standard configuration is used, after spoil has changed it if
  // there is one.
  std::string path = c.text == "missing" ? (dir.path() / "absent.json").string()
                                         : dir.write("config.json", c.text.empty() ? dump_json(config) : c.text);
  auto core = start_core("run", path, dir.path());
  // A core that is still running after five seconds gives an empty result, which is not equal to 1
  // and so fails here as well.
  EXPECT_EQ(core.wait_exit(5000ms), 1);
  EXPECT_NE(core.stderr_text().find("FATAL"), std::string::npos) << core.stderr_text();
  EXPECT_FALSE(port_accepts(port));
}

// Each function spoils one thing in the standard configuration, so a refusal can be put down to
// that change. The cases with a text of their own fail earlier, while the document is read or
// parsed.
INSTANTIATE_TEST_SUITE_P(
    Configs, BadConfigTest,
    ::testing::Values(
        BadConfigCase{"NotJson", nullptr, "{\"inbounds\":"}, BadConfigCase{"NotAnObject", nullptr, "[]"},
        BadConfigCase{"Unreadable", nullptr, "missing"},
        BadConfigCase{"DuplicateMember", nullptr, R"({"log":{},"log":{}})"},
        BadConfigCase{"FinalUnknown", [](Json& c) { c["route"]["final"] = "nowhere"; }, ""},
        BadConfigCase{"PortOutOfRange", [](Json& c) { c["inbounds"][0]["listen_port"] = 70000; }, ""},
        BadConfigCase{"GroupMemberUnknown", [](Json& c) { c["outbounds"][0]["outbounds"].push_back("ghost"); }, ""},
        BadConfigCase{"RuleOutboundUnknown",
                      [](Json& c) {
                        c["route"]["rules"] = Json::array({{{"inbound", "x"}, {"outbound", "ghost"}}});
                      },
                      ""},
        BadConfigCase{"GroupLoop",
                      [](Json& c) {
                        // Both tags exist and each group lists the other, so looking up the names
                        // succeeds; only following a to b and back to a shows the loop.
                        c["outbounds"].push_back({{"type", "selector"}, {"tag", "a"}, {"outbounds", {"b"}}});
                        c["outbounds"].push_back({{"type", "selector"}, {"tag", "b"}, {"outbounds", {"a"}}});
                      },
                      ""},
        BadConfigCase{"ProxyWithoutServer", [](Json& c) { c["outbounds"][2].erase("server"); }, ""},
        BadConfigCase{"UnknownLogLevel", [](Json& c) { c["log"]["level"] = "loud"; }, ""}),
    [](const auto& test) { return std::string(test.param.name); });

// With exit_code alone the core ends before it listens; ExitAfterListeningEndsWithThatCode adds
// exit_after_ms to get the other order.
TEST(KnobsTest, ExitCodeBeforeListeningNeverOpensThePort) {
  TempDir knobs;
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"exit_code", 3}}}}), false);
  EXPECT_EQ(core.process->wait_exit(5000ms), 3);
  EXPECT_FALSE(port_accepts(core.proxy_port));
  EXPECT_NE(core.process->stderr_text().find("ERROR"), std::string::npos);
}

TEST(KnobsTest, FirstStartCrashesSecondServesAndEachStartIsRecorded) {
  TempDir knobs;
  // The key under "starts" is the number of the start: entry "1" gives the first run exit code 4,
  // and the second run finds no entry and serves. Both runs get the same environment, so the count
  // carries over from one to the other.
  auto env = behaviour_env(knobs, {{"run", {{"starts", {{"1", {{"exit_code", 4}}}}}}}});
  RunningCore first({}, env, false);
  EXPECT_EQ(first.process->wait_exit(5000ms), 4);
  RunningCore second({}, env, true);
  ASSERT_TRUE(second.ready) << second.process->stderr_text();
  EXPECT_EQ(controller_call(second.controller_port, "wrong", "GET", "/proxies").status, 401);
  EXPECT_EQ(controller_call(second.controller_port, kSecret, "PUT", "/proxies/select", R"({"name":"n1"})").status, 204);
  // The core is stopped before the record is read, so nothing is still being added to it.
  EXPECT_EQ(second.process->stop(), 0);

  auto lines = record_lines(knobs);
  // Two starts and two requests make four lines; the request refused with 401 is recorded too.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "start");
  EXPECT_EQ(lines[0]["start"], 1);
  EXPECT_EQ(lines[0]["pid"], first.process->pid());
  EXPECT_EQ(lines[0]["config"], read_file(first.config_path));
  EXPECT_EQ(lines[1]["start"], 2);
  EXPECT_EQ(lines[1]["argv"], Json::array({core_binary().string(), "run", "-c", second.config_path}));
  EXPECT_EQ(lines[2]["event"], "request");
  EXPECT_EQ(lines[2]["path"], "/proxies");
  EXPECT_EQ(lines[2]["auth_ok"], false);
  EXPECT_EQ(lines[3]["method"], "PUT");
  EXPECT_EQ(lines[3]["auth_ok"], true);
  EXPECT_EQ(lines[3]["body"], R"({"name":"n1"})");
}

TEST(KnobsTest, ExitAfterListeningEndsWithThatCode) {
  TempDir knobs;
  // The 300 ms leave the fixture time to see the core ready before it exits; a much shorter delay
  // could make the check of ready fail.
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"exit_code", 5}, {"exit_after_ms", 300}}}}));
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  EXPECT_EQ(core.process->wait_exit(5000ms), 5);
}

TEST(KnobsTest, ProxyPortClosesWhileTheCoreAndControllerStayUp) {
  TempDir knobs;
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"close_proxy_after_ms", 200}}}}));
  ASSERT_TRUE(core.ready) << core.process->stderr_text();
  // Polls for up to five seconds instead of sleeping for the configured 200 ms, so a loaded
  // machine slows the test down but does not fail it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (port_accepts(core.proxy_port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(port_accepts(core.proxy_port));
  // A wait of 0 ms only asks for the state; an empty result means that the process is still
  // running.
  EXPECT_FALSE(core.process->wait_exit(0ms).has_value());
  EXPECT_EQ(controller_call(core.controller_port, kSecret, "GET", "/proxies").status, 200);
}

TEST(KnobsTest, NeverListeningCoreStaysAliveUntilTerminated) {
  TempDir knobs;
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"never_listen", true}}}}), false);
  // The warning comes from the running loop, after the signal handlers are in
  // place; a SIGTERM before that would end the core by the signal itself.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (core.process->stderr_text().find("not listening on anything") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(core.process->stderr_text().find("not listening on anything"), std::string::npos);
  // The warning has been seen by now, so half a second without an open port is a real result and
  // not just a slow start.
  EXPECT_FALSE(wait_for_port(core.proxy_port, 500ms, core.process.get()));
  EXPECT_FALSE(core.process->wait_exit(0ms).has_value());
  EXPECT_EQ(core.process->stop(), 0);
}

TEST(KnobsTest, OutputBurstsWriteTheExactBytes) {
  TempDir knobs;
  Json bursts = Json::array(
      {{{"stream", "stdout"}, {"count", 3}, {"text", "line"}, {"crlf", true}, {"no_final_newline", true}},
       {{"stream", "stderr"}, {"count", 2}, {"text", "bad"}, {"invalid_utf8", true}, {"lines_per_second", 50}}});
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"output", bursts}}}}));
  ASSERT_TRUE(core.ready);
  // Paced lines may have log lines between them; each arrives whole.
  const std::string paced = "bad\x80\xFF\n";
  auto paced_lines = [&] {
    std::string err = core.process->stderr_text();
    int n = 0;
    // Moving on by one character after a hit cannot count a line twice, because the pattern does
    // not overlap itself.
    for (auto at = err.find(paced); at != std::string::npos; at = err.find(paced, at + 1)) ++n;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (paced_lines() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(core.process->stop(), 0);
  // Three lines have only two line ends between them, since no_final_newline leaves out the last
  // one. The exact comparison also shows that no log line goes to stdout. It comes after the stop,
  // when the output is complete.
  EXPECT_EQ(core.process->stdout_text(), "line\r\nline\r\nline");
  EXPECT_EQ(paced_lines(), 2);
}

TEST(KnobsTest, ControllerStatusAndDelayFollowTheirRoute) {
  TempDir knobs;
  // A key is a method with a path, or a path alone. The path has to match as a whole: the 503 for
  // "GET /proxies" does not touch /proxies/select, which is checked below.
  Json controller = {{"GET /proxies", {{"status", 503}, {"body", R"({"message":"busy"})"}}},
                     {"/connections", {{"delay_ms", 3000}}},
                     {"PUT /app-policies", {{"status", 500}, {"times", 1}}}};
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"controller", controller}}}}));
  ASSERT_TRUE(core.ready);
  auto answer = controller_call(core.controller_port, kSecret, "GET", "/proxies");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"message":"busy"})");
  EXPECT_EQ(controller_call(core.controller_port, kSecret, "GET", "/proxies/select").status, 200);
  // "times": only the first request of the route gets the status.
  EXPECT_EQ(controller_call(core.controller_port, kSecret, "PUT", "/app-policies", "{}").status, 500);
  EXPECT_EQ(controller_call(core.controller_port, kSecret, "PUT", "/app-policies", "{}").status, 200);
  CurlRequest slow;
  slow.url = "http://127.0.0.1:" + std::to_string(core.controller_port) + "/connections";
  slow.headers = {std::string("Authorization: Bearer ") + kSecret};
  // The answer is due after 3000 ms, so a limit of 500 ms runs out well before it. Without the
  // delay the call would finish in time and the check would fail.
  slow.timeout_ms = 500;
  EXPECT_EQ(curl_perform(slow).code, CURLE_OPERATION_TIMEDOUT);
}

TEST(KnobsTest, OutboundRefusalAndProxiesFixture) {
  LoopbackHttpServer server;
  TempDir knobs;
  Json fixture = {{"proxies", {{"__velmora_auto__", {{"now", "n9"}, {"all", {"n9"}}, {"history", {{{"delay", 7}}}}}}}}};
  RunningCore core(
      {}, behaviour_env(knobs, {{"run", {{"outbounds", {{"direct", {{"refuse", true}}}}}, {"proxies", fixture}}}}));
  ASSERT_TRUE(core.ready);
  CurlRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hello";
  request.proxy = core.proxy_url();
  EXPECT_EQ(curl_perform(request).status, 502);
  // A 502 could also come from a server that gave no usable answer; zero connections show that the
  // request was refused before reaching it.
  EXPECT_EQ(server.connections(), 0);
  // Both sides are compared as parsed JSON, so the spacing of the answer does not matter.
  EXPECT_EQ(parse_json_strict(controller_call(core.controller_port, kSecret, "GET", "/proxies").body).value(), fixture);
}

// A limit of 20,000 bytes a second cannot carry 2 MB within one second; the
// bound checked is ten times what the limit allows, so load does not matter.
TEST(KnobsTest, RateLimitedOutboundHoldsATunnelBack) {
  LoopbackHttpServer server;
  TempDir knobs;
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"outbounds", {{"direct", {{"rate_bps", 20000}}}}}}}}));
  ASSERT_TRUE(core.ready);
  CurlRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/2000000";
  request.proxy = core.proxy_url();
  request.tunnel = true;
  request.timeout_ms = 1000;
  CurlAnswer answer = curl_perform(request);
  EXPECT_EQ(answer.code, CURLE_OPERATION_TIMEDOUT);
  // Some bytes have to arrive, or a tunnel that is blocked outright would pass for one that is
  // held back.
  EXPECT_GT(answer.body.size(), 0u);
  EXPECT_LT(answer.body.size(), 200000u);
}

// A name in the host map reaches the mapped loopback server, through a
// tunnel and as an absolute-form request alike; any other name is refused
// before a socket is opened, and a map that leaves loopback never starts.
TEST(KnobsTest, HostMapSendsNamesToLoopback) {
  LoopbackHttpServer server;
  TempDir knobs;
  // The key is in mixed case and the URLs below in lower case, so the lookup has to ignore case.
  // Those URLs name no port and so mean port 80, which the port in the map replaces.
  Json hosts = {{"Service.Example", "127.0.0.1:" + std::to_string(server.port())}};
  RunningCore core({}, behaviour_env(knobs, {{"run", {{"hosts", hosts}}}}));
  ASSERT_TRUE(core.ready);
  CurlRequest request;
  request.url = "http://service.example/hello";
  request.proxy = core.proxy_url();
  EXPECT_EQ(curl_perform(request).body, "hello from loopback");
  request.tunnel = true;
  EXPECT_EQ(curl_perform(request).body, "hello from loopback");
  request.url = "http://other.example/hello";
  request.tunnel = false;
  EXPECT_EQ(curl_perform(request).status, 502);
  // One connection for the absolute-form request and one for the tunnel; the refused name added
  // none.
  EXPECT_EQ(server.connections(), 2);

  TempDir bad;
  RunningCore refused({}, behaviour_env(bad, {{"run", {{"hosts", {{"a.example", "192.0.2.1:80"}}}}}}), false);
  EXPECT_EQ(refused.process->wait_exit(5000ms), 1);
  // Exit code 1 alone could have another cause, so the message has to name the entry that was
  // refused.
  EXPECT_NE(refused.process->stderr_text().find("hosts.a.example"), std::string::npos);
}

}  // namespace
}  // namespace qm::core::testing
