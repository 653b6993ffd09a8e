/*
 * Tests subscription downloads against the local server of EndpointsSuite, from the redirect
 * policy as a plain function up to the two commands. Most tests ask the server for a path that
 * produces one situation, such as a status, a redirect, a stalled body or a body of a given size,
 * and compare the resulting message key. Tests of the commands build a host::Invoke whose state
 * holds an Endpoints record with the server's CA file. Since fetch_subscription is a coroutine,
 * those tests run it through fetch_now or a CommandRunner, while fetch_subscription_details is
 * called directly.
 */
#include "subscriptions/subscription_fetch.h"

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "host/runtime.h"
#include "host/state_store.h"
#include "net/endpoints.h"
#include "subscriptions/subscriptions_commands.h"
#include "testing/command_runner.h"
#include "testing/endpoints_suite.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

// Refused redirects end in this key too: the hook stops the transfer inside http::perform, so they
// arrive as a transport failure and not as a status or final-address error.
constexpr const char* kFetchFailed = "native.subscriptionFetchFailed";

// fetch_subscription on an event loop of its own until it answers, as the
// dispatcher runs it, with a runtime of its own for the fetch pool.
Result<Json> fetch_now(host::Invoke& call) {
  host::Runtime runtime(1, 1);
  call.runtime = &runtime;
  boost::asio::io_context io;
  // While the download runs on the pool, the loop may have nothing queued. The guard keeps
  // io.run() from returning then, and the completion handler resets it so that run() can end.
  auto work = boost::asio::make_work_guard(io);
  std::optional<Result<Json>> answer;
  boost::asio::co_spawn(io, fetch_subscription(call), [&](std::exception_ptr, Result<Json> result) {
    answer = std::move(result);
    work.reset();
  });
  io.run();
  // The runtime dies with this function, so the caller's call must not keep a pointer to it. The
  // same call can then be used for another fetch.
  call.runtime = nullptr;
  return answer ? std::move(*answer) : Result<Json>(fail("the fetch ended by an exception"));
}

// Gives the tests the default limits together with the test server's CA, without which its https
// addresses fail the handshake.
class SubscriptionFetch : public test::EndpointsSuite {
 protected:
  static DownloadOptions options() {
    DownloadOptions o;
    o.ca_file = server_->ca_file().string();
    return o;
  }
  static Result<Download> subscription(const std::string& url) { return fetch_subscription_text(url, {}, false, options()); }
  // The key of an error, or "" on success; a key-with-values text is cut to its key.
  static std::string key_of(const Result<Download>& result) {
    // Errors with values carry JSON as their text:
    // {"key":"native.subscriptionHttpStatus","values":{...}} becomes
    // "native.subscriptionHttpStatus". A plain key is returned as it is.
    if (result) return "";
    const std::string& key = result.error().text();
    if (key.starts_with("{")) return Json::parse(key).at("key").get<std::string>();
    return key;
  }
};

TEST_F(SubscriptionFetch, UserinfoHeaderComesBackWithTheText) {
  Result<Download> got = subscription(server_->https("/sub/default"));
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_FALSE(got->body.empty());
  EXPECT_EQ(got->userinfo, "upload=1024; download=2048; total=1073741824; expire=4102444800");

  // Too long, or not visible ASCII: dropped, and the download still succeeds.
  for (const std::string& bad : {std::string(4'097, 'u'), std::string("a%C3%A4")}) {
    Result<Download> dropped = subscription(server_->https("/sub/default?userinfo=" + bad));
    ASSERT_TRUE(dropped) << dropped.error().describe();
    EXPECT_EQ(dropped->userinfo, std::nullopt);
  }
  // Exactly 4,096 bytes is still accepted, since the check refuses only sizes over the maximum.
  Result<Download> longest = subscription(server_->https("/sub/default?userinfo=" + std::string(4'096, 'u')));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->userinfo, std::string(4'096, 'u'));
}

// A fetch the user asked for answers while background downloads hold every
// thread of the shared network pool.
TEST_F(SubscriptionFetch, TheUsersFetchDoesNotQueueBehindBackgroundDownloads) {
  auto state = std::make_shared<host::StateStore>();
  auto endpoints = std::make_shared<Endpoints>();
  endpoints->ca_file = server_->ca_file().string();
  state->manage(endpoints);
  // With pools this small, the one slow_download is enough to leave the network pool without a
  // free thread.
  test::CommandRunner runner(state, 1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  runner.table().add_network("slow_download", [released, &started](host::Invoke&) -> Result<Json> {
    started.set_value();
    // The wait ends by itself after 60 seconds, so a broken test cannot hang for good. That is
    // longer than the 30 seconds given to the fetch below, so a fetch queued behind this handler
    // would miss its time.
    released.wait_for(std::chrono::seconds(60));
    return Json(nullptr);
  });
  runner.table().add_async("fetch_subscription", fetch_subscription);

  std::shared_ptr<test::CallAnswers> slow = runner.start("slow_download");
  // The fetch may start only once the slow handler really holds its thread; otherwise the fetch
  // could get in first and prove nothing.
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::shared_ptr<test::CallAnswers> fetch = runner.start("fetch_subscription", {{"url", server_->https("/sub/default")}});
  std::optional<Json> answered = fetch->wait(std::chrono::seconds(30));
  // This has to be checked before the release: only a slow call still unanswered shows that the
  // fetch did not need its thread.
  EXPECT_FALSE(slow->answered()) << "the background download still holds its thread";
  // Released ahead of the assertions that can leave the test, so the slow handler is let go also
  // when the fetch failed.
  release.set_value();
  ASSERT_TRUE(answered) << "the fetch waited for the background download";
  Result<Json> text = test::answer_of(answered);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->is_string());
  EXPECT_TRUE(slow->wait().has_value());
}

TEST_F(SubscriptionFetch, BodyLimitIsExactWhateverTheLengthHeaderSays) {
  struct Case {
    std::string query;
    std::string key;
  };
  // 2,097,152 bytes is the limit itself and passes; one byte more fails. The length=none rows show
  // that the limit counts the bytes that arrive and does not rely on an announced length.
  const Case cases[] = {
      {"/big?bytes=2097152", ""},
      {"/big?bytes=2097153", "error.subscriptionTooLarge"},
      {"/big?bytes=2097152&length=none", ""},
      {"/big?bytes=2097153&length=none", "error.subscriptionTooLarge"},
      {"/big?bytes=8000000", "error.subscriptionTooLarge"},
  };
  for (const Case& c : cases) {
    Result<Download> got = subscription(server_->https(c.query));
    EXPECT_EQ(key_of(got), c.key) << c.query;
    if (got) {
      // Both rows that succeed ask for exactly the limit, so a shorter body here would mean that
      // the text was cut.
      EXPECT_EQ(got->body.size(), kSubscriptionBodyLimit);
    }
  }
}

TEST_F(SubscriptionFetch, StatusAnswers) {
  EXPECT_EQ(key_of(subscription(server_->https("/status/403"))), "native.subscriptionForbidden");
  EXPECT_EQ(key_of(subscription(server_->https("/status/404"))), "native.subscriptionNotFound");
  EXPECT_EQ(key_of(subscription(server_->https("/sub/no-such-file"))), "native.subscriptionNotFound");
  EXPECT_EQ(key_of(subscription(server_->https("/status/410"))), "native.subscriptionNotFound");
  Result<Download> failing = subscription(server_->https("/status/500"));
  ASSERT_FALSE(failing);
  // The whole text is compared here, since key_of would drop the status value that the page shows.
  EXPECT_EQ(failing.error().text(),
            R"({"key":"native.subscriptionHttpStatus","values":{"status":"500 Internal Server Error"}})");
  // A large 403 body is still reported by its status.
  EXPECT_EQ(key_of(subscription(server_->https("/big?bytes=3000000&status=403"))), "native.subscriptionForbidden");
  // 204 lies within 200 to 299, so an answer without a body is a success with empty text, not an
  // error.
  Result<Download> empty = subscription(server_->https("/generate_204"));
  ASSERT_TRUE(empty) << empty.error().describe();
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST_F(SubscriptionFetch, RedirectTable) {
  const std::string plain_start = server_->http("/redirect/1?to=");
  struct Case {
    std::string url;
    bool provider;  // plain http allowed
    RequestHeaderMap headers;
    std::string key;
  };
  // Two hops pass and a third is refused. A step from https to plain http fails, and so does one
  // from plain http to another host, even for a provider. Plain http within the same origin
  // passes, with headers as well. The last two rows differ only in the header: the https hop to
  // the other origin is followed without it and refused with it.
  const Case cases[] = {
      {server_->https("/redirect/2"), false, {}, ""},
      {server_->https("/redirect/3"), false, {}, kFetchFailed},
      {server_->https("/redirect-other/sub/default"), false, {}, ""},
      {server_->https("/redirect/1?to=" + server_->http("/sub/default")), false, {}, kFetchFailed},
      {server_->http("/redirect/1?to=/sub/default"), false, {}, ""},
      {server_->http("/redirect/1?to=" + server_->http_localhost("/sub/default")), false, {}, kFetchFailed},
      {server_->http("/redirect-other/sub/default"), true, {}, kFetchFailed},
      {server_->http("/redirect/1?to=/provider/default"), true, {{"x-token", "1"}}, ""},
      {server_->https("/redirect-other/provider/default"), true, {}, ""},
      {server_->https("/redirect-other/provider/default"), true, {{"x-token", "1"}}, kFetchFailed},
  };
  for (const Case& c : cases) {
    // Calls download_subscription and not the subscription helper, because the rows vary the
    // headers and the plain http permission, which the helper fixes to none and false.
    Result<Download> got = download_subscription(c.url, c.headers, c.provider, options());
    EXPECT_EQ(key_of(got), c.key) << c.url;
    if (!got && c.key == kFetchFailed) {
      // The detail names where it went wrong, never a query.
      EXPECT_EQ(got.error().text().find("?to="), std::string::npos) << got.error().text();
    }
  }
}

TEST_F(SubscriptionFetch, PolicyCountsTheStartAsARequestedUrl) {
  Result<ParsedUrl> start = parse_absolute_url("https://a.example/s");
  ASSERT_TRUE(start);
  // The two false values mean no plain http and no request headers, so an https hop to another
  // host is refused only for the number of hops.
  RedirectContext context{*start, false, false};
  // Two earlier URLs are the start and one hop, so this is the second redirect and is followed.
  // With three it would be the third, and the count is checked before the target is looked at.
  EXPECT_EQ(subscription_redirect_policy(context, {"https://b.example/", {"https://a.example/s", "https://c.example/"}}),
            std::nullopt);
  EXPECT_EQ(subscription_redirect_policy(
                context, {"https://b.example/", {"https://a.example/s", "https://c.example/", "https://d.example/"}}),
            "too many subscription redirects");
}

// A body that stops coming after the head is told as a time-out, in the
// page's words; libcurl's text, which names the address, stays in the log.
TEST_F(SubscriptionFetch, StalledBodyTimesOutAsATimeOut) {
  DownloadOptions o = options();
  // One second in place of the default fifteen keeps the test short; both downloads below run into
  // it.
  o.timeout = std::chrono::milliseconds(1'000);
  Result<Download> got = download_subscription(server_->https("/stall?bytes=1000&sent=10"), {}, false, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"({"key":"native.subscriptionFetchFailed","values":{"error":"native.transportTimedOut"}})");
  // The first letter is left out so that "Timed out" and "timed out" both match.
  EXPECT_NE(got.error().detail.find("imed out"), std::string::npos) << got.error().describe();

  // Here not even a head arrives, and the failure has the same key as a body that stalls.
  Result<Download> no_head = download_subscription(server_->https("/hang"), {}, false, o);
  EXPECT_EQ(key_of(no_head), kFetchFailed);
}

TEST_F(SubscriptionFetch, Utf8IsCheckedAndTheMarkKept) {
  TempDir files;
  test::write_file(files / "bom.txt", "\xEF\xBB\xBFvmess://x");
  // C3 opens a two-byte sequence, but 28 is not a continuation byte, so the file is not valid
  // UTF-8 although it begins with plain ASCII.
  test::write_file(files / "bad.txt", "ok\xC3\x28");
  Result<Download> bom = subscription(server_->https("/file?path=" + (files / "bom.txt").string()));
  ASSERT_TRUE(bom) << bom.error().describe();
  EXPECT_EQ(bom->body, "\xEF\xBB\xBFvmess://x");
  EXPECT_EQ(key_of(subscription(server_->https("/file?path=" + (files / "bad.txt").string()))),
            "native.subscriptionNotUtf8");
  // The valid rows have sequences of one, two and four bytes. The others are, in order, an
  // overlong form, a surrogate, a code point above U+10FFFF, a sequence cut short and a byte that
  // UTF-8 never uses.
  const std::pair<std::string, bool> cases[] = {
      {"plain", true}, {"\xC3\xA4", true}, {"\xF0\x9F\x98\x80", true}, {"\xC0\xAF", false},
      {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false}, {"\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid);
}

TEST_F(SubscriptionFetch, TestCaIsTrustedOnlyWhenGiven) {
  // Default options carry no CA file, so the server's certificate is not accepted and the
  // handshake fails. The same address succeeds below with the CA given, which rules out a server
  // that is merely down.
  EXPECT_EQ(key_of(fetch_subscription_text(server_->https("/sub/default"), {}, false, {})), kFetchFailed);
  EXPECT_TRUE(subscription(server_->https("/sub/default")));
}

TEST_F(SubscriptionFetch, EnvironmentProxyIsNeverUsed) {
  // A dead proxy in every variable libcurl would read.
  const std::string dead = "http://127.0.0.1:9";
  // The array keeps the variables set until the test ends, so they cover both downloads.
  // HTTP_PROXY in capitals is missing because libcurl reads that one in lower case only.
  test::ScopedEnv variables[] = {{"http_proxy", dead}, {"https_proxy", dead}, {"HTTPS_PROXY", dead},
                                 {"ALL_PROXY", dead}, {"all_proxy", dead}};
  Result<Download> https = subscription(server_->https("/sub/default"));
  Result<Download> http = subscription(server_->http("/sub/default"));
  EXPECT_TRUE(https) << https.error().describe();
  EXPECT_TRUE(http) << http.error().describe();
}

TEST_F(SubscriptionFetch, EveryFetchRefusesUnspecifiedTargets) {
  // Takes both Result<Download> and Result<Json>. The key and the wording are both checked, so
  // that a connection that failed for another reason does not count as a refusal.
  auto refused = [](const auto& result) {
    return !result && result.error().text().find("native.transportAddressRefused") != std::string::npos &&
           result.error().describe().find("link-local or unspecified") != std::string::npos;
  };
  // On Linux 0.0.0.0 reaches this machine, so only the rule stops it.
  std::string direct = "http://0.0.0.0:" + std::to_string(server_->info().http_port) + "/provider/default";
  // Plain http is allowed here so that the URL rule lets the address through and the address rule
  // is what refuses it.
  EXPECT_TRUE(refused(download_subscription(direct, {}, true, options())));
  // Checked on every hop: an https hop to 0.0.0.0 passes the redirect rule
  // (no headers), then meets the address rule before any handshake.
  std::string to_unspecified = "https://0.0.0.0:" + std::to_string(server_->info().https_port) + "/sub/default";
  std::string hop = server_->https("/redirect/1?to=" + to_unspecified);
  EXPECT_TRUE(refused(download_subscription(hop, {}, true, options())));
  // Loopback and the other loopback host stay allowed.
  EXPECT_TRUE(download_subscription(server_->http_other("/provider/default"), {}, true, options()));

  // The two subscription commands apply the same rule, directly and after
  // a redirect from a loopback server.
  auto state = std::make_shared<host::StateStore>();
  auto endpoints = std::make_shared<Endpoints>();
  endpoints->ca_file = server_->ca_file().string();
  state->manage(endpoints);
  for (const char* command : {"fetch_subscription", "fetch_subscription_details"}) {
    for (const std::string& url : {to_unspecified, hop}) {
      host::Invoke call;
      call.cmd = command;
      call.state = state;
      call.args = {{"url", url}};
      // fetch_subscription needs an event loop and a runtime, which fetch_now supplies; the
      // details command blocks and can be called as it is.
      Result<Json> answer = call.cmd == "fetch_subscription" ? fetch_now(call) : fetch_subscription_details(call);
      EXPECT_TRUE(refused(answer)) << command << " " << url << ": "
                                   << (answer ? dump_json(*answer) : answer.error().text());
    }
  }
}

TEST_F(SubscriptionFetch, CommandsTakeTheCaFromTheEndpointsRecord) {
  auto state = std::make_shared<host::StateStore>();
  auto endpoints = std::make_shared<Endpoints>();
  endpoints->ca_file = server_->ca_file().string();
  state->manage(endpoints);
  host::Invoke call;
  call.cmd = "fetch_subscription_details";
  call.state = state;
  // The server's certificate is accepted only through the CA file in the record, so a successful
  // answer shows that the command read it. The encoded %3D comes back as "=" in the userinfo
  // below.
  call.args = {{"url", server_->https("/sub/default?userinfo=upload%3D1")}};
  Result<Json> details = fetch_subscription_details(call);
  ASSERT_TRUE(details) << details.error().describe();
  EXPECT_EQ(dump_json(details->at("userinfo")), "\"upload=1\"");
  // Finding the text at position 0 means that the answer starts with the "raw" member.
  EXPECT_EQ(dump_json(*details).rfind("{\"raw\":", 0), 0u);

  call.cmd = "fetch_subscription";
  Result<Json> text = fetch_now(call);
  ASSERT_TRUE(text);
  // Both commands must give the same text for the same address; only the details command wraps it
  // in an object.
  EXPECT_EQ(*text, details->at("raw"));

  // A number in place of the address already fails when the argument is read, before any download.
  call.args = {{"url", 5}};
  EXPECT_FALSE(fetch_now(call));
  // The commands never allow plain http, so this host is refused here, although
  // download_subscription accepts it when called with the permission.
  call.args = {{"url", server_->http_other("/sub/default")}};
  EXPECT_EQ(fetch_now(call).error().text(), "native.subscriptionUrlNeedsHttps");
  // No web address at all is told so, never that it needs https.
  for (const char* typed : {"htp:/not a url", "example.com/sub", "ftp://provider.example/sub"}) {
    call.args = {{"url", typed}};
    EXPECT_EQ(fetch_now(call).error().text(), "native.subscriptionUrlInvalid") << typed;
  }
}

}  // namespace
}  // namespace qm
