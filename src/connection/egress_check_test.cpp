// The egress check through the stand-in core's mixed port to the loopback
// HTTPS test endpoints, and the wait's own answers.

#include "connection/egress_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/messages.h"
#include "connection/core_process.h"
#include "test_server.h"
#include "testing/programs.h"
#include "testing/standin_core.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class EgressCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tools::TestEndpointsServer::start(test::test_endpoints_path(), dir_ / "state");
    ASSERT_TRUE(started) << started.error().describe();
    server_.emplace(std::move(*started));
    auto endpoints = load_endpoints_file(server_->endpoints_file().string());
    ASSERT_TRUE(endpoints) << endpoints.error().describe();
    targets_ = egress_targets(*endpoints);
    // Deadlines only, for a loaded machine: four handshakes through a
    // sanitised core may take longer than a user's limits allow.
    targets_.race_limit = 30s;
    // Longer than the race limit, so the race can run out on its own before the wait gives up on
    // it.
    targets_.wait_limit = 35s;
    ASSERT_TRUE(core_.slot);
    ASSERT_TRUE(core_.wait_ready());
    // From here the record owns the core; TearDown and the tests reach it through record_ and no
    // longer through the slot.
    record_.process = std::move(core_.slot);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, and one test resets the
    // process itself, so neither the process nor the server can be taken for granted.
    if (record_.process && record_.process->local_child()) {
      (void)record_.process->local_child()->kill();
      (void)record_.process->local_child()->wait();
    }
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
  }

  void all_targets(const std::string& path) {
    for (std::string& url : targets_.urls) url = server_->https(path);
  }
  // There are three kinds of answer: an error when the wait itself failed, a text when no probe
  // got through, and std::nullopt when the egress is confirmed.
  Result<EgressOutcome> check() { return verify_core_egress(record_, core_.proxy_port, targets_); }

  test::TempDir dir_;
  std::optional<tools::TestEndpointsServer> server_;
  test::StandInCore core_;
  EgressTargets targets_;
  ConnectionRecord record_;
};

TEST_F(EgressCheckTest, ConfirmedThroughTheCore) {
  Result<EgressOutcome> outcome = check();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, std::nullopt);
}

TEST_F(EgressCheckTest, TheEnvironmentsNoProxyCannotSendTheProbesAroundTheCore) {
  // A user's NO_PROXY=* would send a probe that honours it straight to the
  // page, and a page that answers would confirm an egress the core never
  // carried.
  test::ScopedEnv upper("NO_PROXY", "*");
  // Both spellings are in common use, so both are set.
  test::ScopedEnv lower("no_proxy", "*");
  Result<EgressOutcome> outcome = check();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, std::nullopt);
  std::vector<Json> proxied = core_.records("proxy");
  ASSERT_FALSE(proxied.empty()) << "no probe came through the core";
  // The core's own records show which way the probe went. Only the port at the end of the target
  // is compared, and a record without a target reads as empty and cannot match.
  std::string page = fmt::format(":{}", server_->info().https_port);
  EXPECT_TRUE(std::ranges::any_of(proxied, [&](const Json& r) {
    return r.value("target", "").ends_with(page);
  }));
}

TEST_F(EgressCheckTest, OneAnswerIsEnoughWhileTheOthersHang) {
  all_targets("/hang");
  // The hanging targets never answer, so a confirmation here shows that the race ends with the
  // first success and does not collect the rest.
  targets_.urls[2] = server_->https_other("/success.txt");
  Result<EgressOutcome> outcome = check();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, std::nullopt);
}

TEST_F(EgressCheckTest, RefusalsAreJoinedInTargetOrder) {
  struct Case {
    const char* path;
    const char* status;
  };
  for (const Case& c : {Case{"/status/403", "403 Forbidden"}, Case{"/portal", "302 Found"}}) {
    // The delays become 300, 200 and 100 ms for the first three targets, and the fourth has none.
    // With i below 3 the unsigned subtraction cannot wrap.
    all_targets(c.path);
    // The last target answers first; the text still starts with the first.
    for (std::size_t i = 0; i < 3; ++i) targets_.urls[i] += "?delay_ms=" + std::to_string(300 - 100 * i);
    Result<EgressOutcome> outcome = check();
    ASSERT_TRUE(outcome) << outcome.error().text();
    std::string one = message_with_values("native.probeHttpStatus", {{"status", Json(c.status)}});
    // A confirmed egress would compare as the word "confirmed", so a wrong success fails with a
    // readable text.
    EXPECT_EQ(outcome->value_or("confirmed"), one + "; " + one + "; " + one + "; " + one);
  }
}

TEST_F(EgressCheckTest, HangingPagesTimeOut) {
  all_targets("/hang");
  // The real limits replace the fixture's generous ones, since running out of time is the result
  // wanted here.
  targets_.race_limit = kEgressRaceLimit;
  targets_.wait_limit = kEgressWaitLimit;
  Result<EgressOutcome> outcome = check();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->value_or("confirmed"), "native.proxyEgressTimeout");
}

TEST_F(EgressCheckTest, UntrustedCertificateIsATransportFailure) {
  // Without this file the probes have no reason to trust the test server's certificate, so TLS
  // fails before there is an HTTP status to report.
  targets_.ca_file.clear();
  Result<EgressOutcome> outcome = check();
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_NE((*outcome)->find("SSL"), std::string::npos) << **outcome;
  // Three separators mean four joined reasons, one for each target.
  EXPECT_EQ(std::count((*outcome)->begin(), (*outcome)->end(), ';'), 3) << **outcome;
}

TEST_F(EgressCheckTest, CancelAndCoreEndFailTheWait) {
  all_targets("/hang");
  record_.interrupt.raise();
  Result<EgressOutcome> cancelled = check();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "native.connectCancelled");
  // Without this the raised interrupt would also cancel the next check and hide the core's end.
  record_.interrupt.rearm();

  ASSERT_TRUE(record_.process->local_child()->kill());
  // The child is reaped first, so its exit by signal 9 is known when the check asks for it.
  ASSERT_TRUE(record_.process->local_child()->wait());
  Result<EgressOutcome> ended = check();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), message_with_values("native.coreStartFailed", {{"status", Json(exit_signal_message(9))}}));

  // With no process at all there is no exit status to name, and the message says so instead.
  record_.process.reset();
  Result<EgressOutcome> missing = check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"({"key":"native.coreStartFailed","values":{"status":"process missing"}})");
}

TEST_F(EgressCheckTest, AnswerCountsOnlyWhileThePortStillListens) {
  EgressChannel channel;
  // The confirmation is already waiting when the call starts, so only the closed port can turn it
  // into a failure.
  channel.send(std::nullopt);
  auto closed = platform::pick_free_loopback_port();
  ASSERT_TRUE(closed);
  std::stop_token interrupt;
  Result<EgressOutcome> outcome = wait_egress_result(channel, {"127.0.0.1", *closed}, 5s, record_.process, interrupt);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(),
            fmt::format(R"({{"key":"native.coreListenTimeout","values":{{"port":{},"seconds":0}}}})", *closed));

  EgressChannel silent;
  silent.close();  // the thread ended without an answer
  Result<EgressOutcome> gave_up =
      wait_egress_result(silent, {"127.0.0.1", core_.proxy_port}, 5s, record_.process, interrupt);
  ASSERT_TRUE(gave_up) << gave_up.error().text();
  // A channel closed without an answer counts as a timeout, which is an outcome and not an error.
  EXPECT_EQ(gave_up->value_or("confirmed"), "native.proxyEgressTimeout");
}

}  // namespace
}  // namespace qm
