// Availability check runs: selection, cancel, cache and exit trace, through
// the stand-in core (and a probe session's core) to scripted answers.

#include "checks/check_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "checks/service_sites.h"
#include "testing/scripted_services.h"
#include "testing/connection_fixture.h"

namespace qm::checks {
namespace {

using S = UnlockStatus;
using namespace std::chrono_literals;

// Builds a result with just the fields the cache test needs; the others keep their defaults.
UnlockResult result(std::string service, S status, std::string region = {}) {
  UnlockResult r;
  r.service_id = std::move(service);
  r.status = status;
  r.region = std::move(region);
  r.message = std::string(status_message(status));
  return r;
}

TEST(UnlockSelection, EmptyMeansAllAndOthersKeepTheirFirstKnownPosition) {
  EXPECT_EQ(select_unlock_services({}), std::vector<std::string>(kServiceIds.begin(), kServiceIds.end()));
  // The second netflix is a duplicate, Netflix fails on case and zzz is unknown, which leaves two
  // ids in the order given.
  EXPECT_EQ(select_unlock_services({"netflix", "chatgpt", "netflix", "Netflix", "zzz"}),
            (std::vector<std::string>{"netflix", "chatgpt"}));
  // A list with only unknown ids must not fall back to the whole table as an empty list does.
  EXPECT_TRUE(select_unlock_services({"zzz", "NETFLIX"}).empty());
}

TEST(UnlockTrace, TheFirstLocLineDecides) {
  // The carriage return is stripped before the value is normalised, so "us" becomes "US", and the
  // GB line is never reached.
  EXPECT_EQ(parse_trace_region("fl=1\r\nloc=us\r\nloc=GB\r\n"), "US");
  EXPECT_EQ(parse_trace_region("fl=1\nip=1.2.3.4\n"), "");
  EXPECT_EQ(parse_trace_region("loc=\nloc=DE\n"), "") << "an empty first loc line";
  // Without a closing newline the last line runs to the end of the body and must still be read.
  EXPECT_EQ(parse_trace_region("loc=CHN"), "CHN");
}

TEST(UnlockCache, LifetimeUnreachableAndEviction) {
  UnlockResultCache cache;
  // Times are passed in by hand, so the test covers ten minutes without waiting. Only differences
  // between them matter.
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  auto key = UnlockResultCache::key(2080, "hk-01", "netflix");
  EXPECT_EQ(key.first, "2080:hk-01");
  cache.store(key, result("netflix", S::kAvailable, "HK"), t0);
  cache.store(key, result("netflix", S::kUnreachable), t0 + 10s);
  // 600 s is the last moment the entry is valid. Had the unreachable result been stored at 10 s,
  // the region would now be empty instead of HK.
  ASSERT_TRUE(cache.lookup(key, t0 + 600s)) << "an unreachable answer never replaces a stored one";
  EXPECT_EQ(cache.lookup(key, t0 + 600s)->region, "HK");
  EXPECT_FALSE(cache.lookup(key, t0 + 601s));
  EXPECT_FALSE(cache.lookup(UnlockResultCache::key(2081, "hk-01", "netflix"), t0)) << "another port";
  // Together with the HK entry these make 201, so the last store evicts one. The HK entry's time,
  // t0, is older than the 1 s to 200 s used here.
  for (int i = 1; i <= 200; ++i) {
    cache.store(UnlockResultCache::key(2080, "n" + std::to_string(i), "x"), result("x", S::kAvailable), t0 + 1s * i);
  }
  EXPECT_EQ(cache.size(), 200u);
  // At 300 s the entry would still be within its lifetime, so a miss can only mean eviction. The
  // n1 entry, one second younger, has to survive.
  EXPECT_FALSE(cache.lookup(key, t0 + 300s)) << "the entry stored longest ago went first";
  EXPECT_TRUE(cache.lookup(UnlockResultCache::key(2080, "n1", "x"), t0 + 300s));
}

// Answers that give every service a known verdict.
Json all_services_script() {
  // Both helpers spell out one scripted answer: a page given by its body, or a 302 to another
  // address whose own answer is scripted beside it where the check follows it.
  auto body = [](std::string text) { return Json{{"body", std::move(text)}}; };
  auto redirect = [](std::string to) { return Json{{"status", 302}, {"location", std::move(to)}}; };
  // Keyed by host, then by path. The same answer can mean different things per service: a 403
  // makes copilot unreachable but reddit region-blocked. Several bodies, such as the peacock,
  // claude and spotify ones, yield no region of their own, which leaves room for the trace to fill
  // it.
  return {
      {"api.openai.com", {{"/compliance/cookie_requirements", body("{}")}}},
      {"ios.chat.openai.com", {{"/", body("ok")}}},
      {"claude.ai", {{"/", redirect("https://claude.ai/app-unavailable-in-region")},
                     {"/app-unavailable-in-region", body("sorry")}}},
      {"gemini.google.com", {{"/", body("45631641,null,true ,2,1,200,\"SG\"")}}},
      {"copilot.microsoft.com", {{"/", {{"status", 403}}}}},
      {"www.perplexity.ai", {{"/", body("Perplexity")}}},
      {"www.meta.ai", {{"/", body(R"(KadabraRootContainer "code":"en_US")")}}},
      {"www.netflix.com", {{"/title/81280792", body(R"({"id":"US","countryName":"United States"})")},
                           {"/title/70143836", body("Oh no!")}}},
      {"disney.api.edge.bamgrid.com", {{"/devices", body("{}")}}},
      {"www.disneyplus.com", {{"/", body(R"({"countryCode":"BR","inSupportedLocation":false})")}}},
      {"www.youtube.com", {{"/premium", body(R"(ad-free "INNERTUBE_CONTEXT_GL":"JP")")}}},
      {"www.primevideo.com", {{"/", body(R"("currentTerritory":"GB")")}}},
      {"www.max.com", {{"/", body("countryCode=gb")}}},
      {"www.paramountplus.com", {{"/", redirect("/intl/")}, {"/intl/", body("intl")}}},
      {"www.peacocktv.com", {{"/", body("home")}}},
      {"id.hulu.jp", {{"/", body("login")}}},
      {"startup.core.indazn.com", {{"/misl/v5/Startup", body(R"({"GeolocatedCountry":"FR","isAllowed":false})")}}},
      {"api.abema.io", {{"/v1/ip/check", body(R"({"isoCountryCode":"US"})")}}},
      {"ani.gamer.com.tw", {{"/ajax/getdeviceid.php", body(R"({"deviceid":"abc"})")},
                            {"/ajax/token.php", body(R"({"animeSn":1})")},
                            {"/", body(R"(<div data-geo="TW">)")}}},
      {"api.bilibili.com", {{"/pgc/player/web/playurl", body(R"({"code":-10403})")}}},
      {"open.live.bbc.co.uk", {{"*", body("vs-hls-push-uk")}}},
      {"www.iq.com", {{"/", {{"body", "home"}, {"headers", Json::array({Json::array({"set-cookie", "mod=ntw; path=/"})})}}}}},
      {"api.kktv.me", {{"/v3/ipcheck", body(R"({"country":"JP"})")}}},
      {"www.viu.com", {{"/", redirect("/ott/hk")}, {"/ott/hk", body("viu")}}},
      {"www.mytvsuper.com", {{"/api/auth/getSession/self/", body(R"({"country_code":"HK"})")}}},
      {"www.spotify.com", {{"/", redirect("/de-en/")}, {"/de-en/", body("spotify")}}},
      {"www.tiktok.com", {{"/", body("Just a moment")}}},
      {"gspe1-ssl.ls.apple.com", {{"/pep/gcc", body("US\n")}}},
      {"en.wikipedia.org", {{"/w/index.php", body("Wikipedia:Sandbox")}}},
      {"www.reddit.com", {{"/", {{"status", 403}}}}},
  };
}

// Runs the checks against scripted hosts through a core's proxy port. Tests set the answers with
// script(), start a run, then look at the batch and at the log of requests that reached the hosts.
class UnlockRuns : public test::ScriptedServicesSuite<&sites::site_hosts> {
 protected:
  void SetUp() override {
    // The base must be set up first, because the scripted server it starts provides the endpoints
    // file loaded next.
    ScriptedServicesSuite::SetUp();
    auto loaded = load_endpoints_file(services_->server().endpoints_file().string());
    ASSERT_TRUE(loaded) << loaded.error().describe();
    endpoints_ = *loaded;  // its trace page answers loc=DE
  }

  std::uint16_t port() const { return core_->proxy_port; }
  // Stretched time-outs: a busy machine must not turn answers into failures.
  static UnlockChecks::Options patient() {
    UnlockChecks::Options options;
    options.timeout_scale = 4.0;
    return options;
  }
  std::size_t sent_to(std::string_view host) const {
    std::size_t n = 0;
    // The space before the host and the slash after it make the match exact: a longer name that
    // merely contains this host is not counted.
    for (const std::string& line : services_->requests()) n += line.find(" " + std::string(host) + "/") != std::string::npos;
    return n;
  }

  // Tests overwrite trace_url here to steer the trace. The pool below has one thread more than a
  // full chunk, so the trace can run beside the checks of the first batch without waiting for a
  // thread.
  Endpoints endpoints_;
  // The runtime's network pool stands here; joined after each test's runs.
  boost::asio::thread_pool pool_{kMaxChunk + 1};
};

TEST_F(UnlockRuns, EveryServiceGetsItsVerdictAndTheTraceFillsEmptyRegions) {
  services_->script(all_services_script());
  UnlockChecks checks(patient());
  // The empty service list selects the whole table, so this one run passes through several
  // batches.
  UnlockBatch batch = checks.run(port(), endpoints_, "hk-01", {}, false, pool_);
  EXPECT_FALSE(batch.cancelled);
  EXPECT_EQ(batch.node_id, "hk-01");
  // Each value holds status, region and error code. DE is the trace's region, seen where the
  // service's own answer gave none. Copilot has no region because unreachable results are not
  // filled, whereas blocked and unknown ones are.
  const std::map<std::string, Json> want = {
      {"chatgpt", {"available", "DE", ""}},       {"claude", {"region_blocked", "DE", "region"}},
      {"gemini", {"available", "SG", ""}},        {"copilot", {"unreachable", "", "http_403"}},
      {"perplexity", {"available", "DE", ""}},    {"metaai", {"available", "US", ""}},
      {"netflix", {"available", "US", ""}},       {"disney", {"partial", "BR", "catalog"}},
      {"youtube", {"available", "JP", ""}},       {"prime", {"available", "GB", ""}},
      {"max", {"available", "GB", ""}},           {"paramount", {"region_blocked", "DE", "region"}},
      {"peacock", {"available", "DE", ""}},       {"hulu", {"available", "JP", ""}},
      {"dazn", {"region_blocked", "FR", "region"}}, {"abema", {"partial", "US", "catalog"}},
      {"bahamut", {"available", "TW", ""}},       {"bilibili", {"region_blocked", "DE", "region"}},
      {"bbc", {"available", "GB", ""}},           {"iqiyi", {"available", "TW", ""}},
      {"kktv", {"region_blocked", "JP", "region"}}, {"viu", {"available", "HK", ""}},
      {"mytvsuper", {"available", "HK", ""}},     {"spotify", {"available", "DE", ""}},
      {"tiktok", {"unknown", "DE", "challenge"}}, {"apple", {"available", "US", ""}},
      {"wikipedia", {"available", "DE", ""}},     {"reddit", {"region_blocked", "DE", "region"}},
  };
  // Must be an ASSERT: the loop below indexes items by the table's size.
  ASSERT_EQ(batch.items.size(), kServiceIds.size());
  for (std::size_t i = 0; i < kServiceIds.size(); ++i) {
    const UnlockResult& item = batch.items[i];
    EXPECT_EQ(item.service_id, kServiceIds[i]) << "table order";
    // A service added to the table without a row here makes at() throw, which fails the test.
    const Json& w = want.at(item.service_id);
    EXPECT_EQ(status_text(item.status), w[0].get<std::string>()) << item.service_id;
    EXPECT_EQ(item.region, w[1].get<std::string>()) << item.service_id;
    EXPECT_EQ(item.error_code, w[2].get<std::string>()) << item.service_id;
    EXPECT_EQ(item.node_id, "hk-01");
    EXPECT_GT(item.tested_at, 0);
  }
  Json json = batch.to_json();
  EXPECT_EQ(json["items"].size(), 28u);
  EXPECT_EQ(json["cancelled"], false);
}

TEST_F(UnlockRuns, ASecondRunDuringTheFirstBatchCancelsTheFirst) {
  services_->script(all_services_script());
  std::promise<void> second_started;
  std::future<void> second_started_seen = second_started.get_future();
  std::atomic<int> calls{0};
  UnlockChecks::Options options = patient();
  // The callback runs on the thread that called run(), after that run has taken the slot. So by
  // call 2 the first run's token is already stopped, and releasing the first run then shows the
  // cancel without relying on timing.
  options.on_batch = [&](std::size_t) {
    int call = ++calls;
    // The first run's first batch waits until the second run has taken
    // over the slot; the second run's first batch says so.
    if (call == 1) {
      // The time limit turns a lost signal into a failed expectation instead of a test that hangs.
      EXPECT_EQ(second_started_seen.wait_for(60s), std::future_status::ready);
    }
    if (call == 2) second_started.set_value();
  };
  UnlockChecks checks(options);
  // Five services, one more than a chunk: the first four form the batch that is kept, and metaai
  // alone would be the second.
  const std::vector<std::string> first_services = {"claude", "gemini", "copilot", "perplexity", "metaai"};
  // The async policy is needed: a deferred task would not start until get(), and the wait below
  // would run out with no call counted.
  std::future<UnlockBatch> first = std::async(std::launch::async, [&] {
    return checks.run(port(), endpoints_, "n", first_services, false, pool_);
  });
  // Wait until the first run is in its first batch.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The second run may start only once the first holds call number 1, otherwise the two would swap
  // roles in the callback.
  ASSERT_EQ(calls.load(), 1);
  UnlockBatch second = checks.run(port(), endpoints_, "n", {"apple"}, false, pool_);
  EXPECT_FALSE(second.cancelled);
  ASSERT_EQ(second.items.size(), 1u);
  UnlockBatch cancelled = first.get();
  EXPECT_TRUE(cancelled.cancelled);
  // The first run had passed its cancel test before it blocked in the callback, so its four checks
  // still go out. The stop is noticed at index 4, before metaai.
  ASSERT_EQ(cancelled.items.size(), 4u) << "the batch that had started is kept";
  EXPECT_EQ(cancelled.items[3].service_id, "perplexity");
  EXPECT_EQ(sent_to("www.meta.ai"), 0u) << "no later batch was sent";
}

TEST_F(UnlockRuns, ACachedResultIsReusedAt600SecondsAndNotAt601) {
  services_->script(all_services_script());
  std::atomic<std::int64_t> offset_s{0};
  UnlockChecks::Options options = patient();
  const auto base = std::chrono::steady_clock::now();
  // The clock is a fixed base plus an offset the test moves, so the age of an entry is exactly 600
  // or 601 s however long the requests take.
  options.clock = [&] { return base + std::chrono::seconds(offset_s.load()); };
  UnlockChecks checks(options);

  // Chosen as a pair: apple gives a result that is cached, copilot's 403 one that is not.
  UnlockBatch first = checks.run(port(), endpoints_, "n", {"apple", "copilot"}, false, pool_);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[0].region, "US");
  EXPECT_EQ(first.items[1].status, S::kUnreachable);

  Json changed = all_services_script();
  // With this body a fresh apple check would be unknown, so a result that still says US must come
  // from the cache.
  changed["gspe1-ssl.ls.apple.com"]["/pep/gcc"]["body"] = "<html>";
  services_->script(changed);
  offset_s = 600;
  UnlockBatch cached = checks.run(port(), endpoints_, "n", {"apple", "copilot"}, false, pool_);
  EXPECT_EQ(cached.items[0], first.items[0]) << "the stored copy, time stamp and latency included";
  // The first run did send an apple request, but the count covers only what was sent after the
  // latest script() call.
  EXPECT_EQ(sent_to("gspe1-ssl.ls.apple.com"), 0u);
  EXPECT_EQ(sent_to("copilot.microsoft.com"), 1u) << "an unreachable result is never cached";

  // The node id is part of the cache key, so node m misses where node n hits and receives the
  // changed answer.
  UnlockBatch other_node = checks.run(port(), endpoints_, "m", {"apple"}, false, pool_);
  EXPECT_EQ(other_node.items[0].status, S::kUnknown) << "the cache is per node";

  // The hit at 600 s did not store the entry again, so its age still counts from the first run and
  // one more second expires it.
  offset_s = 601;
  // Scripting the same answers again restarts the count, so the single request expected below
  // belongs to the expired run.
  services_->script(changed);
  UnlockBatch expired = checks.run(port(), endpoints_, "n", {"apple"}, false, pool_);
  EXPECT_EQ(expired.items[0].status, S::kUnknown);
  EXPECT_EQ(sent_to("gspe1-ssl.ls.apple.com"), 1u);

  services_->script(all_services_script());
  // The run before stored an unknown result at this same clock time. Without the refresh flag that
  // entry, zero seconds old, would be returned.
  UnlockBatch refreshed = checks.run(port(), endpoints_, "n", {"apple"}, true, pool_);
  EXPECT_EQ(refreshed.items[0].status, S::kAvailable) << "refresh reads nothing from the cache";
}

TEST_F(UnlockRuns, AllCachedOrNothingKnownSendsNoRequestAtAll) {
  services_->script(all_services_script());
  UnlockChecks checks(patient());
  // Apple differs from the known id in case, so nothing is selected. This is an empty batch, not a
  // cancelled one.
  UnlockBatch none = checks.run(port(), endpoints_, "n", {"zzz", "Apple"}, false, pool_);
  EXPECT_FALSE(none.cancelled);
  EXPECT_TRUE(none.items.empty());
  // Puts apple into the cache for the run below.
  ASSERT_EQ(checks.run(port(), endpoints_, "n", {"apple"}, false, pool_).items.size(), 1u);
  services_->script(all_services_script());
  // Points the trace at a scripted host, so a trace request would be logged. With nothing pending
  // the batch loop is not entered, and the trace starts only inside it.
  endpoints_.trace_url = "https://www.reddit.com/cdn-cgi/trace";  // a trace would show in the log
  EXPECT_EQ(checks.run(port(), endpoints_, "n", {"apple"}, false, pool_).items.size(), 1u);
  EXPECT_TRUE(services_->requests().empty());
}

TEST_F(UnlockRuns, AFailedTraceLeavesRegionsEmpty) {
  services_->script(all_services_script());
  UnlockChecks checks(patient());
  // A page without a loc line, then a request the core refuses.
  for (const char* trace : {"https://www.reddit.com/cdn-cgi/trace", "https://trace.unmapped.example/cdn-cgi/trace"}) {
    endpoints_.trace_url = trace;
    // Refresh is on so that the second round runs again instead of reusing the first round's
    // cached result. Peacock suits the test because its answer carries no region itself.
    UnlockBatch batch = checks.run(port(), endpoints_, "n", {"peacock"}, true, pool_);
    ASSERT_EQ(batch.items.size(), 1u);
    EXPECT_EQ(batch.items[0].status, S::kAvailable);
    EXPECT_EQ(batch.items[0].region, "") << trace;
  }
}

TEST_F(UnlockRuns, TheConnectionMustBeFreeAndConnected) {
  services_->script(all_services_script());
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<PublishedConnection> board = test::published_of(*record);
  UnlockChecks checks(patient());
  // The new record is not connected yet, so the check is refused before any request.
  EXPECT_EQ(checks.check_connection(*board, endpoints_, "n", {"apple"}, false, pool_).error().key, "unlock.needConnection");
  {
    // The inner block gives the lock back before the published view is read again.
    LockedConnectionRecord locked = record->lock();
    locked->state = ConnectionState::kConnected;
    locked->network.proxy_port = port();
  }
  // A copy of a connected view with one flag changed: the busy error can then come from that flag
  // alone.
  ConnectionView poisoned = *board->read();
  poisoned.poisoned = true;
  EXPECT_EQ(checks.check_connection(*test::board_showing(poisoned), endpoints_, "n", {"apple"}, false, pool_).error().key,
            "native.connectionStateBusy");
  // The check reads the published view rather than taking the record's lock, so it has to complete
  // while the lock is held here.
  test::HeldLock held(*record);  // a connect or stop under way holds nobody up
  // Of the 200 characters the run keeps the first 128, and the batch reports the shortened id.
  Result<UnlockBatch> batch = checks.check_connection(*board, endpoints_, std::string(200, 'x'), {"apple"}, false, pool_);
  ASSERT_TRUE(batch) << batch.error().describe();
  EXPECT_EQ(batch->node_id, std::string(128, 'x'));
  ASSERT_EQ(batch->items.size(), 1u);
  EXPECT_EQ(batch->items[0].region, "US");
  ConnectionView portless = *board->read();
  // The state still says connected; a port of 0 is enough on its own to refuse the check.
  portless.proxy_port = 0;
  EXPECT_EQ(checks.check_connection(*test::board_showing(portless), endpoints_, "n", {"apple"}, false, pool_).error().key,
            "unlock.needConnection");
}

}  // namespace
}  // namespace qm::checks

namespace qm::checks {
namespace {

// Adds a probe session's core to the scripted hosts, so the checks can pass through a probe node
// instead of the running connection.
class ProbeUnlock : public UnlockRuns {
 protected:
  std::unique_ptr<probing::ProbeRegistry> registry() {
    // Written before the registry is built, since the core finds its behaviour through the path in
    // the environment set below. The directory is a member so that the file outlasts this call.
    test::write_file(core_dir_.path() / "behaviour.json", dump_json(services_->core_behaviour(sites::site_hosts())));
    probing::ProbeCoreLaunch launch;
    launch.core = test::core_path();
    launch.environment = test::standin_environment({{test::kBehaviourVar, core_dir_.path() / "behaviour.json"}});
    return std::make_unique<probing::ProbeRegistry>(launch);
  }

  // One node only, tagged fast; another tag must therefore fail the lookup.
  const std::string nodes_ = dump_json(Json{{"outbounds", Json::array({{{"tag", "fast"}, {"type", "vmess"},
                                                                     {"server", "127.0.0.1"}, {"server_port", 443},
                                                                     {"uuid", "2f6b2c5e-3d7a-4c1b-9e8f-5a4b3c2d1e0f"}}})}});
  test::TempDir core_dir_;
};

TEST_F(ProbeUnlock, ChecksRunThroughTheNodeAndStopWithItsSession) {
  services_->script(all_services_script());
  auto probes = registry();
  Result<std::string> id = probes->begin(nodes_, {"fast"});
  ASSERT_TRUE(id) << id.error().describe();

  UnlockChecks plain(patient());
  // An unknown session is answered like one that has ended, while a known session with an unknown
  // tag gets its own error.
  EXPECT_EQ(plain.check_probe_node(*probes, endpoints_, "other", "fast", {}, pool_).error().key, "native.probeEnded");
  EXPECT_EQ(plain.check_probe_node(*probes, endpoints_, *id, "nope", {}, pool_).error().key, "native.probeNodeNotFound");
  // Apple's answer carries a region and claude's does not, which shows below that no trace is
  // fetched on this path.
  Result<UnlockBatch> batch = plain.check_probe_node(*probes, endpoints_, *id, "fast", {"apple", "claude"}, pool_);
  ASSERT_TRUE(batch) << batch.error().describe();
  EXPECT_EQ(batch->node_id, "fast");
  EXPECT_FALSE(batch->cancelled);
  ASSERT_EQ(batch->items.size(), 2u);
  EXPECT_EQ(batch->items[0].region, "US");
  EXPECT_EQ(batch->items[1].region, "") << "no trace fills a probe node's regions";

  // The session ends as the second batch begins: only the first is answered.
  UnlockChecks::Options options = patient();
  // The callback comes after the loop's own test of the session, so the second batch still starts.
  // Its results are discarded once it returns, because the session has stopped by then.
  options.on_batch = [&](std::size_t index) {
    if (index == 1) probes->end(*id);
  };
  UnlockChecks stopping(options);
  // The empty list selects the whole table, so there are further batches for the ended session to
  // cut off.
  Result<UnlockBatch> stopped = stopping.check_probe_node(*probes, endpoints_, *id, "fast", {}, pool_);
  ASSERT_TRUE(stopped) << stopped.error().describe();
  EXPECT_TRUE(stopped->cancelled);
  // Exactly the first chunk remains, in table order, with copilot as its fourth service.
  ASSERT_EQ(stopped->items.size(), 4u);
  EXPECT_EQ(stopped->items[3].service_id, "copilot");
  // A different checker meets the same error, so the refusal comes from the ended session and not
  // from state left in the checker that was stopped.
  EXPECT_EQ(plain.check_probe_node(*probes, endpoints_, *id, "fast", {}, pool_).error().key, "native.probeEnded");
}

}  // namespace
}  // namespace qm::checks
