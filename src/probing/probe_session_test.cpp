// Probe sessions, delay probes and speed tests against the stand-in core
// and the loopback endpoints, as real processes.

#include "probing/probe_session.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "probing/delay_probe.h"
#include "probing/speed_test.h"
#include "testing/endpoints_suite.h"
#include "testing/standin_core.h"
#include "testing/wait_until.h"

namespace qm::probing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Json probe_node(const std::string& tag, Json knobs = Json::object()) {
  Json n = {{"tag", tag}, {"type", "vmess"}, {"server", "127.0.0.1"}, {"server_port", 443}, {"uuid", "2f6b2c5e-3d7a-4c1b-9e8f-5a4b3c2d1e0f"}};
  n.update(knobs);
  return n;
}

// The slow node's connect delay is far above what a loaded machine adds to
// a loopback request, so the comparisons below see the delay, not the load.
constexpr unsigned kSlowConnectMs = 1500;

// One text serves all tests, which choose their nodes by tag. "chained" leaves through "fast", so
// its detour chain has length 2.
const std::string kNodes = dump_json(Json{
    {"outbounds", Json::array({probe_node("fast"), probe_node("slow", {{"fake_delay_ms", kSlowConnectMs}}),
                               probe_node("refused", {{"fake_refuse", true}}),
                               probe_node("limited", {{"fake_rate_bps", 100'000}}),
                               probe_node("chained", {{"detour", "fast"}})})}});

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but was
// not reaped still exists, so false here shows the core was both killed and waited for.
bool process_exists(platform::ProcessId pid) { return ::kill(pid, 0) == 0; }

class ProbeSessionTest : public test::EndpointsRecordSuite {
 protected:
  // A registry whose core is the stand-in, with `behaviour` as its knobs.
  std::unique_ptr<ProbeRegistry> registry(const Json& behaviour = Json::object()) {
    // The knobs are in a file, not in the registry, so a test can rewrite it between two begins
    // and the next core behaves differently.
    test::write_file(core_dir_ / "behaviour.json", dump_json(behaviour));
    ProbeCoreLaunch launch;
    launch.core = test::core_path();
    launch.environment = test::standin_environment(
        {{test::kBehaviourVar, core_dir_ / "behaviour.json"}, {test::kRecordVar, core_dir_ / "record.jsonl"}});
    return std::make_unique<ProbeRegistry>(launch);
  }

  // Starts a delay probe on the test's I/O context, one thread as the
  // client's io thread is.
  std::future<Result<ProbeDelay>> start_delay(ProbeRegistry& probes, std::string_view session, std::string_view tag) {
    // The session and tag are passed on as views. The callers give string literals, which outlive
    // the probe; a temporary string could be gone before the coroutine reads it.
    return boost::asio::co_spawn(io_, probe_node_delay(probes, endpoints_, session, tag), boost::asio::use_future);
  }
  // Blocks until the probe is done, so it must be called from the test's thread: on the I/O thread
  // it would wait for work that only that thread can run.
  Result<ProbeDelay> delay(ProbeRegistry& probes, std::string_view session, std::string_view tag) {
    return start_delay(probes, session, tag).get();
  }

  void TearDown() override {
    // The guard has to go before the join. While it exists io_.run() does not return, and the join
    // would wait forever.
    work_.reset();
    io_thread_.join();
  }

  test::TempDir core_dir_;  // the stand-in's knobs and record
  test::TempDir tmp_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  // Has to stay the last member, because the thread uses io_ as soon as it is constructed. Without
  // work_ already in place, run() could find nothing to do and return before the first probe is
  // posted.
  std::thread io_thread_{[this] { io_.run(); }};
};

TEST_F(ProbeSessionTest, DelaysAreMeasuredThroughEachNodeAndTheSessionEndsCleanly) {
  auto probes = registry();
  auto id = probes->begin(kNodes, {"fast", "slow", "refused"});
  ASSERT_TRUE(id) << id.error().describe();
  EXPECT_EQ(*id, "0");
  // The running session is noticed before the tags or the text are looked at.
  EXPECT_EQ(probes->begin(kNodes, {"fast"}).error().text(), "native.probeStillRunning");

  // This handle is kept beyond the end of the session on purpose: the stop flag and the file are
  // checked through it once the registry has let go of the record.
  auto node = probes->lookup("0", "slow");
  ASSERT_TRUE(node);
  struct stat st {};
  ASSERT_EQ(::stat(node->session->config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds node credentials";
  platform::ProcessId core_pid = node->session->core_pid();

  // The two probes run one after the other, so neither adds to the other's time.
  auto fast = delay(*probes, "0", "fast");
  auto slow = delay(*probes, "0", "slow");
  ASSERT_TRUE(fast) << fast.error().text();
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_TRUE(fast->warmed);
  EXPECT_TRUE(slow->warmed);
  EXPECT_GE(slow->cold_delay, kSlowConnectMs) << "the node's connect delay is in the cold request";
  EXPECT_LT(fast->cold_delay, slow->cold_delay);
  EXPECT_LT(slow->delay, slow->cold_delay) << "the warm request reuses the connection";

  auto refused = delay(*probes, "0", "refused");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(R"({"key":"native.probeFailed")")) << refused.error().text();
  // "limited" is in the configuration text but was not among the tags of begin, so it has no port
  // in this session.
  EXPECT_EQ(delay(*probes, "0", "limited").error().text(), "native.probeNodeNotFound");
  EXPECT_EQ(delay(*probes, "7", "fast").error().text(), "native.probeEnded");

  probes->end("7");  // another session's id changes nothing
  ASSERT_TRUE(probes->lookup("0", "fast"));
  probes->end("0");
  EXPECT_TRUE(node->session->stopped()) << "an earlier handle sees the end";
  EXPECT_EQ(probes->lookup("0", "fast").error().text(), "native.probeEnded");
  // No polling is needed: end returns only after the core has been reaped.
  EXPECT_FALSE(process_exists(core_pid));
  fs::path config = node->session->config_path();
  EXPECT_TRUE(fs::exists(config)) << "the record lives while a handle does";
  // end has already emptied the registry's slot, so this drops the last reference; the record is
  // destroyed and its file goes with it.
  node->session.reset();
  EXPECT_FALSE(fs::exists(config));

  auto next = probes->begin(kNodes, {"chained"});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "1");
  // The chain is counted over all outbounds of the text, so "fast" counts although only "chained"
  // was requested.
  EXPECT_EQ(probes->lookup("1", "chained")->session->hops("chained"), 2u);
}

TEST_F(ProbeSessionTest, AFailedStartLeavesNothingAndConsumesNoId) {
  // The core exits as soon as it is run. Only the fifth begin below gets as far as starting it;
  // the four before are refused while the request is checked.
  auto probes = registry({{"run", {{"exit_code", 3}}}});
  EXPECT_EQ(probes->begin(kNodes, {}).error().text(), "native.probeNodeCount");
  // 513 is one more than kMaxProbeTags. Repeated tags count one by one, since each would need a
  // port.
  EXPECT_EQ(probes->begin(kNodes, std::vector<std::string>(513, "fast")).error().text(), "native.probeNodeCount");
  EXPECT_EQ(probes->begin("{", {"fast"}).error().text(), "native.configInvalid");
  EXPECT_EQ(probes->begin(kNodes, {"nope"}).error().text(), "native.probeNodeNotFound");
  // wait_ready sees the exit before any listener. begin would try again only if another program
  // now held the drawn port; otherwise the first failure is the answer.
  EXPECT_EQ(probes->begin(kNodes, {"fast"}).error().text(), "native.probeConfigRejected");
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "no configuration file is left behind";

  // The same registry starts a working core now. The id is still "0" because the counter moves
  // only after a core is ready.
  test::write_file(core_dir_ / "behaviour.json", "{}");
  auto id = probes->begin(kNodes, {"fast"});
  ASSERT_TRUE(id) << id.error().describe();
  EXPECT_EQ(*id, "0");
}

TEST_F(ProbeSessionTest, RunningOutOfDescriptorsIsAClearError) {
  auto probes = registry();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Each of the 300 tags holds a listener of its own until the configuration is written, even
  // though they all name one node, so 256 descriptors run out while the ports are being reserved.
  auto answer = probes->begin(kNodes, std::vector<std::string>(300, "fast"));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The old limit is back before the first assertion that can leave the test; otherwise the tests
  // that follow would run with 256 descriptors.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), R"({"key":"native.probeFileLimit","values":{"limit":256}})");
  ASSERT_TRUE(probes->begin(kNodes, std::vector<std::string>(300, "fast"))) << "the listeners were given back";
}

TEST_F(ProbeSessionTest, ShutdownDuringTheReadinessWaitAnswersQuittingAndLeavesNoCore) {
  auto probes = registry({{"run", {{"never_listen", true}}}});
  // A placeholder, overwritten by the starter thread and read only after that thread is joined, so
  // it needs no lock.
  Result<std::string> answer = fail("not yet");
  // begin blocks for the whole readiness wait, so it needs a thread of its own while this one
  // shuts the registry down.
  std::jthread starter([&] { answer = probes->begin(kNodes, {"fast", "slow"}); });
  platform::ProcessId pid = 0;
  ASSERT_TRUE(test::wait_until([&] {
    std::string text = test::read_file(core_dir_ / "record.jsonl");
    // Without a newline yet, find gives npos and the whole text is taken. An empty or half-written
    // line does not parse, so the wait simply polls again.
    auto line = parse_json_strict(text.substr(0, text.find('\n')));
    if (line && line->contains("pid")) pid = (*line)["pid"].get<platform::ProcessId>();
    return pid != 0;
  })) << "the core started";
  auto asked = Clock::now();
  // begin holds the registry's lock all this time. shutdown sets the quitting flag before it asks
  // for that lock; the readiness loop sees the flag, begin kills the core and releases the lock,
  // and shutdown can go on. In the other order it would wait for the full start limit.
  probes->shutdown();
  starter.join();
  // Without the shutdown the wait would run its full 10 s; the bound only
  // tells the two apart, with room for a loaded machine.
  EXPECT_LT(Clock::now() - asked, 8s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "native.appQuitting");
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(probes->begin(kNodes, {"fast"}).error().text(), "native.appQuitting");
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ProbeSessionTest, TheSixtyFifthDelayProbeIsBusy) {
  // Neither page answers, so each probe keeps its slot until something cuts it off.
  endpoints_.delay_check_urls = {server_->https("/hang"), server_->https("/hang")};
  auto probes = registry();
  ASSERT_TRUE(probes->begin(kNodes, {"fast"}));
  // All of them wait on the one I/O thread at once.
  std::vector<std::future<Result<ProbeDelay>>> probing;
  for (int i = 0; i < kMaxDelayProbes; ++i) probing.push_back(start_delay(*probes, "0", "fast"));
  // A poll that still gets a slot drops it again within the expression, so looking does not use
  // slots up. Only a refusal ends the wait.
  ASSERT_TRUE(test::wait_until([&] { return !probes->take_delay_slot(); })) << "all 64 are in flight";
  auto busy = delay(*probes, "0", "fast");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "native.probeSlotsBusy");
  // Ending the session cuts them all off long before their 6 s budget.
  auto asked = Clock::now();
  probes->end("0");
  // Each future is collected before the slots are checked, since a slot comes back only when its
  // probe has finished.
  for (auto& probe : probing) {
    Result<ProbeDelay> ended = probe.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().text().starts_with(R"({"key":"native.probeFailed")")) << ended.error().text();
  }
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_TRUE(probes->take_delay_slot()) << "the slots are given back";
}

// A node that never answers: both pages time out within the budget, and
// the answer is the time-out.
TEST_F(ProbeSessionTest, AProbeThatNeverHearsBackTimesOutWithinItsBudget) {
  endpoints_.delay_check_urls = {server_->https("/hang"), server_->https("/hang")};
  auto probes = registry();
  ASSERT_TRUE(probes->begin(kNodes, {"fast"}));
  auto started = Clock::now();
  auto answer = delay(*probes, "0", "fast");
  auto took = Clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "native.probeTimedOut");
  EXPECT_GE(took, 5500ms) << "the second page had its turn";
  // The 1.5 s above the 6 s budget are room for a loaded machine.
  EXPECT_LT(took, 6s + 1500ms);
}

TEST_F(ProbeSessionTest, CheckPagesInTurn) {
  auto probes = registry();
  ASSERT_TRUE(probes->begin(kNodes, {"fast"}));
  struct Case {
    std::string first;
    std::string second;
    std::string key;  // empty: measured
    bool warmed;
  };
  // A 302 counts as a measurement, a 200 does not. When both pages fail, the first page's error is
  // the answer: 503 and not 404, 200 and not 500.
  const Case cases[] = {
      {"/status/302", "/generate_204", "", true},
      {"/generate_204?close=1", "/generate_204", "", false},  // no connection to reuse
      {"/status/503", "/status/404",
       R"({"key":"native.probeHttpStatus","values":{"status":"503 Service Unavailable"}})", false},
      {"/status/200", "/status/500", R"({"key":"native.probeHttpStatus","values":{"status":"200 OK"}})", false},
  };
  for (const Case& c : cases) {
    // Changing the pages between probes is fine within one session, because delay has waited for
    // the previous probe to finish.
    endpoints_.delay_check_urls = {server_->https(c.first), server_->https(c.second)};
    auto measured = delay(*probes, "0", "fast");
    if (!c.key.empty()) {
      ASSERT_FALSE(measured) << c.first;
      EXPECT_EQ(measured.error().text(), c.key);
      continue;
    }
    ASSERT_TRUE(measured) << c.first << ": " << measured.error().text();
    EXPECT_EQ(measured->warmed, c.warmed) << c.first;
    if (!c.warmed) {
      // Without a warm request there is only one figure, so both fields hold it.
      EXPECT_EQ(measured->delay, measured->cold_delay);
    }
  }
}

TEST_F(ProbeSessionTest, DownloadSpeedMatchesALimitedRouteAndReportsProgress) {
  constexpr std::uint64_t kRate = 4'000'000;  // bytes per second: 32 Mbit/s
  // The first three give an error status, a web page and an empty body. The measurement has to
  // come from the fourth, whose rate the bounds below rely on.
  endpoints_.speed_download_urls = {
      server_->https("/status/403"), server_->https("/__down?type=text/html"),
      server_->https("/__down?bytes=0"), server_->https("/__down?bytes=1000000000&rate=" + std::to_string(kRate))};
  auto probes = registry();
  ASSERT_TRUE(probes->begin(kNodes, {"fast"}));
  std::vector<Json> events;
  auto result = speed_test_download(*probes, endpoints_, "0", "fast",
                                    [&](const Json& p) { events.push_back(p); });
  ASSERT_TRUE(result) << result.error().describe();
  // The route never gives more than its limit, and the answer is the bytes
  // over the time it measured. How close a run comes to the limit depends on
  // the machine's load: that figure is the benchmark's.
  EXPECT_GT(result->mbps, 0.0);
  // A tenth of tolerance puts the ceiling at 35.2 Mbit/s.
  EXPECT_LE(result->mbps, 32.0 * 1.1);
  EXPECT_GE(result->peak_mbps, result->mbps);
  ASSERT_GT(result->millis, 0u);
  // Bytes times 8, over 1000, over milliseconds gives Mbit/s: 4000000 bytes in 1000 ms make 32.
  // The one per cent allows for the time being rounded to whole milliseconds.
  EXPECT_NEAR(result->mbps, static_cast<double>(result->bytes) * 8.0 / 1000.0 / static_cast<double>(result->millis),
              result->mbps * 0.01);
  ASSERT_GE(events.size(), 2u);
  // A stretch is reported at most every 250 ms of the meter's own clock, so
  // the transfer's time bounds how many came. (The listener's clock reads
  // each event a little later than the meter did, by however long a loaded
  // machine takes to get there: spacing read here is no measure.)
  EXPECT_LE(events.size(), result->millis / 250 + 1);
  // Events carry running totals, not the bytes of a stretch, so each must be larger than the one
  // before.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GT(events[i]["bytes"].get<std::uint64_t>(), events[i - 1]["bytes"].get<std::uint64_t>());
  }
  // Bytes that arrive after the last report are in the result only, so the last event may fall
  // short of it.
  EXPECT_EQ(events.back()["bytes"].get<std::uint64_t>() <= result->bytes, true);
}

TEST_F(ProbeSessionTest, DownloadRefusalsKeepTheLastEndpointsError) {
  endpoints_.speed_download_urls = {server_->https("/__down?bytes=5000000"), server_->https("/status/500"),
                                    server_->https("/status/500"), server_->https("/status/500")};
  auto probes = registry();
  ASSERT_TRUE(probes->begin(kNodes, {"fast", "refused"}));
  auto short_file = speed_test_download(*probes, endpoints_, "0", "fast", {});
  ASSERT_TRUE(short_file) << short_file.error().describe();
  EXPECT_EQ(short_file->bytes, 5'000'000u) << "a body that ends early is measured as it is";
  // This holds just when the peak is not below the average, up to rounding.
  EXPECT_DOUBLE_EQ(short_file->peak_mbps, std::max(short_file->peak_mbps, short_file->mbps));

  // Each of the four is refused for a different reason, and the 503 of the last one is what
  // remains. A delay probe does the opposite and keeps the first page's error.
  endpoints_.speed_download_urls = {server_->https("/status/403"), server_->https("/__down?type=application/json"),
                                    server_->https("/status/204"), server_->https("/status/503")};
  auto refused = speed_test_download(*probes, endpoints_, "0", "fast", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"({"key":"native.probeHttpStatus","values":{"status":"503 Service Unavailable"}})");
  // Here the node itself refuses the connection, so no page gives a status and the error is a
  // failed probe instead.
  auto through_refusing_node = speed_test_download(*probes, endpoints_, "0", "refused", {});
  ASSERT_FALSE(through_refusing_node);
  EXPECT_TRUE(through_refusing_node.error().text().starts_with(R"({"key":"native.probeFailed")"));
}

TEST_F(ProbeSessionTest, UploadIsConfirmedBlockByBlock) {
  auto probes = registry();
  ASSERT_TRUE(probes->begin(kNodes, {"fast"}));
  // The server's confirmation of the block is not accepted, so the test ends with an error and no
  // speed.
  endpoints_.speed_upload_url = server_->https("/__up?confirm=-1");
  EXPECT_EQ(speed_test_upload(*probes, endpoints_, "0", "fast", {}).error().text(), "native.probeInvalidTransfer");

  endpoints_.speed_upload_url = server_->https("/__up?rate=20000000");
  std::vector<Json> events;
  auto result = speed_test_upload(*probes, endpoints_, "0", "fast", [&](const Json& p) { events.push_back(p); });
  ASSERT_TRUE(result) << result.error().describe();
  ASSERT_FALSE(events.empty());
  // Unlike a download, an upload has its last event at the full total, since bytes count once
  // their block is confirmed.
  EXPECT_EQ(events.back()["bytes"].get<std::uint64_t>(), result->bytes);
  EXPECT_EQ(events.front()["bytes"].get<std::uint64_t>(), kFirstUploadBlock);
  EXPECT_GE(result->millis, 10'000u);
  // A block begun shortly before the 10 s are over is still finished; with blocks of about 2 s
  // that leaves half a second to spare.
  EXPECT_LT(result->millis, 12'500u);
  // The first block is small; the next ones are sized to about 2 s.
  ASSERT_GE(events.size(), 3u);
  // The events are running totals, so this difference is the size of the third block alone.
  EXPECT_GT(events[2]["bytes"].get<std::uint64_t>() - events[1]["bytes"].get<std::uint64_t>(), kFirstUploadBlock);
}

TEST_F(ProbeSessionTest, EndingTheSessionStopsASpeedTestInFlight) {
  // At this rate the whole body would take 1000 s, so the transfer can't be complete when the
  // session is ended.
  endpoints_.speed_download_urls = {server_->https("/__down?bytes=1000000000&rate=1000000"),
                                    server_->https("/status/500"), server_->https("/status/500"),
                                    server_->https("/status/500")};
  auto probes = registry();
  ASSERT_TRUE(probes->begin(kNodes, {"fast"}));
  // Atomic because the progress callback sets it while this thread polls. `result` needs no such
  // care, being read only after the join.
  std::atomic<bool> flowing{false};
  Result<SpeedResult> result = fail("not yet");
  std::jthread test([&] {
    result = speed_test_download(*probes, endpoints_, "0", "fast", [&](const Json&) { flowing = true; });
  });
  // Waiting for the first progress makes sure that end meets a transfer under way. Ended any
  // earlier, the session might not be found at all, and the error would be "native.probeEnded".
  ASSERT_TRUE(test::wait_until([&] { return flowing.load(); }));
  probes->end("0");
  test.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "native.probeStopped");
}

}  // namespace
}  // namespace qm::probing
