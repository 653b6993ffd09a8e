// The request engine and the chains through the stand-in core to scripted
// loopback answers for the services' real names.

#include "checks/check_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "checks/service_sites.h"
#include "testing/scripted_services.h"

namespace qm::checks {
namespace {

using S = UnlockStatus;

// Sends a plain GET on a fresh client, so no connection carries over from one call to the next.
UnlockResponse fetch(const CheckClient& via, std::string url, std::chrono::seconds timeout = std::chrono::seconds(8)) {
  http::Client client;
  return send_unlock_request(client, via, {std::move(url), timeout, std::nullopt, std::nullopt});
}

// Runs the engine against scripted servers behind a real proxy port. The core and the services are
// static members of the base suite, so each test scripts its own answers before it sends.
class CheckEngine : public test::ScriptedServicesSuite<&sites::site_hosts> {
 protected:
  // The check client of a run through the stand-in core. Time-outs are
  // stretched so that a busy machine never turns an answer into a failure;
  // the tests of time-outs ask for the real ones.
  static CheckClient via(double timeout_scale = 4.0) {
    // The scripted server's CA file is handed over so that its certificates are accepted for the
    // services' real https names.
    CheckClient client = *unlock_proxy_client(core_->proxy_port, services_->server().ca_file().string());
    // At the default of 4 an 8-second time-out becomes 32 seconds.
    client.timeout_scale = timeout_scale;
    return client;
  }

  // One thread for each check of a full chunk, so no check has to wait for another to finish.
  boost::asio::thread_pool pool_{kMaxChunk};
};

TEST_F(CheckEngine, AnswersKeepTheirStatusBodyAndFinalAddress) {
  services_->script({{"www.reddit.com",
                      {{"/forbidden", {{"status", 451}, {"body", "not here"}}},
                       {"/hop", {{"status", 302}, {"location", "https://www.reddit.com/r/x"}}},
                       {"/r/x", {{"body", "landed"}}},
                       {"/loop", {{"status", 302}, {"location", "/loop"}}}}}});
  UnlockResponse refused = fetch(via(), "https://www.reddit.com/forbidden");
  EXPECT_EQ(refused.status, 451);
  EXPECT_EQ(refused.body, "not here");
  EXPECT_EQ(refused.error_kind, "");

  UnlockResponse moved = fetch(via(), "https://www.reddit.com/hop");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.final_url, "https://www.reddit.com/r/x");
  EXPECT_EQ(moved.body, "landed");

  // /loop redirects to itself, so only the redirect limit ends the request. The result then names
  // the address asked for and has no status.
  UnlockResponse looping = fetch(via(), "https://www.reddit.com/loop");
  EXPECT_EQ(looping.error_kind, "connect") << "a fifth redirect fails the request";
  EXPECT_EQ(looping.status, 0);
  EXPECT_EQ(looping.final_url, "https://www.reddit.com/loop");
  std::vector<std::string> sent = services_->requests();
  // Five requests are the first one plus the kMaxRedirects of 4 that were followed.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& line) { return line.ends_with("/loop"); }), 5);

  UnlockResponse unmapped = fetch(via(), "https://unmapped.example/");
  EXPECT_EQ(unmapped.error_kind, "connect") << "the core refuses a name it cannot keep on this machine";
}

TEST_F(CheckEngine, BodiesAreCappedAndRepairedAsUtf8) {
  const std::string euro = "\xE2\x82\xAC";
  services_->script({{"www.reddit.com",
                      {{"/exact", {{"body", "a"}, {"repeat", kBodyCap}}},
                       // 524,287 bytes of "a", then a character the cap cuts after its first byte.
                       {"/cut", {{"body", std::string(kBodyCap - 1, 'a') + euro + "tail"}}}}}});
  // A body of exactly kBodyCap bytes arrives whole and is no error.
  UnlockResponse exact = fetch(via(), "https://www.reddit.com/exact");
  EXPECT_EQ(exact.body.size(), kBodyCap);
  EXPECT_EQ(exact.error_kind, "");
  UnlockResponse cut = fetch(via(), "https://www.reddit.com/cut");
  // The lone first byte of the euro sign becomes a three-byte U+FFFD, so the text is two bytes
  // longer than the cap. The rest is dropped without an error.
  EXPECT_EQ(cut.body, std::string(kBodyCap - 1, 'a') + "\xEF\xBF\xBD");
}

TEST_F(CheckEngine, TimeOutsBeforeAndAfterTheHead) {
  services_->script({{"www.reddit.com", {{"/hang", {{"hang", true}}}, {"/stall", {{"status", 403}, {"stall", true},
                                                                                     {"body", "partial"}}}}}});
  // Scale 1 keeps the time-out at a real second. No head arrives, so the request counts as failed,
  // with status 0.
  UnlockResponse hung = fetch(via(1.0), "https://www.reddit.com/hang", std::chrono::seconds(1));
  EXPECT_EQ(hung.error_kind, "timeout");
  EXPECT_EQ(hung.status, 0);
  EXPECT_EQ(hung.body, "");
  // Here the head comes and the body stalls. The five seconds leave the head time to arrive; if it
  // came too late, the kind would be "timeout" and the status 0. The part of the body already sent
  // is not kept.
  UnlockResponse stalled = fetch(via(1.0), "https://www.reddit.com/stall", std::chrono::seconds(5));
  EXPECT_EQ(stalled.error_kind, "") << "the head arrived";
  EXPECT_EQ(stalled.status, 403);
  EXPECT_EQ(stalled.body, "");
}

TEST_F(CheckEngine, HeaderTextCollectsPrintableCookiesThenLocations) {
  http::Headers headers = {{"location", "/next"},
                           {"set-cookie", "a=1"},
                           {"set-cookie", "bad=\xC3\xA9"},
                           {"set-cookie", "tab=\t1"},
                           {"other", "x"}};
  // Both cookies come before the location although the location header stands first. The value
  // with bytes outside ASCII is left out whole, while the one with a tab stays.
  EXPECT_EQ(collect_unlock_headers(headers), "a=1\ntab=\t1\n/next\n");
  http::Headers full = {{"set-cookie", std::string(4000, 'a')}, {"set-cookie", std::string(200, 'b')},
                        {"set-cookie", "c=1"}, {"location", "/x"}};
  std::string text = collect_unlock_headers(full);
  // The first cookie and its line feed take 4001 of 4096 characters, which leaves 95 for the
  // second. Its line feed goes one past the cap, and neither the third cookie nor the location is
  // reached.
  EXPECT_EQ(text.size(), kHeaderTextCap + 1);
  EXPECT_EQ(text, std::string(4000, 'a') + "\n" + std::string(95, 'b') + "\n");
}

TEST_F(CheckEngine, RequestsCarryTheBrowserHeadersAndTheirExtras) {
  // The echo answers return the received request as JSON, so the test reads what was really sent
  // and not what the engine meant to send.
  services_->script({{"startup.core.indazn.com", {{"*", {{"echo", true}}}}},
                     {"disney.api.edge.bamgrid.com", {{"*", {{"echo", true}}}}}});
  http::Client client;
  // A body without a bearer token makes this a POST; the address alone brings in origin and
  // referer.
  UnlockResponse dazn = send_unlock_request(
      client, via(), {"https://startup.core.indazn.com/misl/v5/Startup", std::chrono::seconds(8), "{}", std::nullopt});
  Json seen = *parse_json_strict(dazn.body);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["headers"]["user-agent"], std::string(kBrowserAgent));
  EXPECT_EQ(seen["headers"]["accept-language"], "en-US,en;q=0.9");
  EXPECT_EQ(seen["headers"]["accept"], "text/html,application/json;q=0.9,*/*;q=0.8");
  EXPECT_EQ(seen["headers"]["origin"], "https://www.dazn.com");
  EXPECT_EQ(seen["headers"]["referer"], "https://www.dazn.com/");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_FALSE(seen["headers"].contains("accept-encoding"));
  EXPECT_EQ(seen["body"], "{}");

  // Uses the same client as the request before, so the missing origin also shows that headers do
  // not carry over. A bearer token without a body stays a GET.
  UnlockResponse disney = send_unlock_request(
      client, via(), {"https://disney.api.edge.bamgrid.com/devices", std::chrono::seconds(8), std::nullopt, "tok"});
  Json disney_seen = *parse_json_strict(disney.body);
  EXPECT_EQ(disney_seen["method"], "GET");
  EXPECT_EQ(disney_seen["headers"]["authorization"], "Bearer tok");
  EXPECT_FALSE(disney_seen["headers"].contains("origin"));
}

TEST_F(CheckEngine, ChainsSendOnlyTheStepsTheirAnswersAllow) {
  // The second Netflix title and the Disney home page have good answers ready, so their absence
  // from the log shows that the chain held them back and not that they failed.
  services_->script({
      {"www.netflix.com", {{"/title/81280792", {{"hang", true}}}, {"/title/70143836", {{"body", "countryName"}}}}},
      {"disney.api.edge.bamgrid.com", {{"/devices", {{"body", "Forbidden-Location"}}}}},
      {"www.disneyplus.com", {{"/", {{"body", R"({"countryCode":"US","inSupportedLocation":true})"}}}}},
      {"api.openai.com", {{"*", {{"hang", true}}}}},
      {"ios.chat.openai.com", {{"/", {{"body", "ok"}}}}},
      {"ani.gamer.com.tw", {{"/ajax/getdeviceid.php", {{"body", R"({"deviceid":"+++***"})"}}}}},
  });
  // One chunk, so the two hanging steps wait at the same time.
  std::vector<UnlockResult> results = run_unlock_checks(via(1.5), "n", {"netflix", "disney", "chatgpt", "bahamut"}, pool_);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].status, S::kUnreachable);
  EXPECT_EQ(results[0].error_code, "timeout") << "the rule sees two timed-out answers";
  EXPECT_EQ(results[1].status, S::kRegionBlocked);
  // The first address timed out and the second answered, which shows that the second is asked even
  // after a failure.
  EXPECT_EQ(results[2].error_code, "partial-response");
  // "+++***" has no character that the filter keeps, so the id is empty and no token is requested.
  EXPECT_EQ(results[3].status, S::kUnknown);
  std::vector<std::string> sent = services_->requests();
  // The four checks run at once and their requests arrive in no fixed order, so the log is sorted
  // before it is compared.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"GET ani.gamer.com.tw/ajax/getdeviceid.php",
                                            "GET api.openai.com/compliance/cookie_requirements",
                                            "GET ios.chat.openai.com/", "GET www.netflix.com/title/81280792",
                                            "POST disney.api.edge.bamgrid.com/devices"}));
}

TEST_F(CheckEngine, BahamutSendsTheCleanedDeviceIdAndStopsWithoutAnimeSn) {
  // The space before the colon shows that the field is found without exact JSON spacing. The token
  // answer lacks animeSn, so the chain must stop after two requests.
  services_->script({{"ani.gamer.com.tw",
                      {{"/ajax/getdeviceid.php", {{"body", R"({"deviceid" : "ab-c_9!?x"})"}}},
                       {"/ajax/token.php", {{"body", "{}"}}}}}});
  UnlockResult result = unlock_check_dispatch(via(), "n", "bahamut");
  EXPECT_EQ(result.status, S::kRegionBlocked);
  // The log must not contain a request for the home page. "!?" is gone from the id, and the
  // characters on both sides of it are joined.
  EXPECT_EQ(services_->requests(), (std::vector<std::string>{
                                       "GET ani.gamer.com.tw/ajax/getdeviceid.php",
                                       "GET ani.gamer.com.tw/ajax/token.php?adID=89422&sn=37783&device=ab-c_9x"}));
}

TEST_F(CheckEngine, UnknownIdsAndChunkSizes) {
  services_->script(Json::object());
  // "Netflix" differs from a known id only in its capital letter, which is enough to make it
  // unknown. The long node id shows the cut to 128 characters.
  UnlockResult unknown = unlock_check_dispatch(via(), std::string(200, 'n'), "Netflix");
  EXPECT_EQ(unknown.status, S::kUnknown);
  EXPECT_EQ(unknown.error_code, "service");
  EXPECT_EQ(unknown.message, "unlock.unknown");
  EXPECT_EQ(unknown.node_id, std::string(128, 'n'));
  EXPECT_EQ(run_unlock_checks(via(), "n", {}, pool_).size(), 0u);
  // Five known ids are one more than kMaxChunk; the list is refused whole, with no results for the
  // first four.
  EXPECT_EQ(run_unlock_checks(via(), "n", {"claude", "claude", "claude", "claude", "claude"}, pool_).size(), 0u);
  // Covers the three calls above: neither the unknown id nor the two refused chunks sent anything.
  EXPECT_TRUE(services_->requests().empty());
  // Eight significant digits are padded to 32 with 24 leading zeros.
  EXPECT_EQ(bilibili_session(0x1234abcd), std::string(24, '0') + "1234abcd");
}

}  // namespace
}  // namespace qm::checks
