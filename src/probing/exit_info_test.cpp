#include "probing/exit_info.h"

#include <gtest/gtest.h>

#include "testing/connection_fixture.h"
#include "testing/endpoints_suite.h"
#include "testing/standin_core.h"

namespace qm::probing {
namespace {

class ExitInfo : public test::EndpointsRecordSuite {
 protected:
  std::shared_ptr<ConnectionRecordLock> record_ = make_connection_record();
  // Made from *record_, so record_ has to stay the earlier member.
  std::shared_ptr<PublishedConnection> board_ = test::published_of(*record_);
};

TEST_F(ExitInfo, TheGeolocationServiceAnswersFirst) {
  auto report = get_exit_info(*board_, endpoints_, std::nullopt);
  ASSERT_TRUE(report) << report.error().describe();
  EXPECT_EQ(report->source, "IPWHOIS");
  EXPECT_EQ(report->ip, "203.0.113.5");
  EXPECT_EQ(report->country, "DE");
  EXPECT_FALSE(report->via_proxy);
  ASSERT_TRUE(report->geo);
  EXPECT_EQ(report->geo->asn, 3320u);
  EXPECT_EQ(report->geo->timezone, "Europe/Berlin");
}

TEST_F(ExitInfo, AnyGeolocationFailureFallsBackToTheTrace) {
  // One path for each kind of failure: a bad status, a refusing answer, a missing fixture, a body
  // one byte over the 65,536 limit, and no answer until the time-out.
  const std::string failing[] = {"/status/429", "/geo?success=false", "/fixtures/none", "/big?bytes=65537&type=application/json",
                                 "/hang"};
  for (const std::string& path : failing) {
    endpoints_.geo_ip_url = server_->https(path);
    auto report = get_exit_info(*board_, endpoints_, false);
    ASSERT_TRUE(report) << path << ": " << report.error().describe();
    EXPECT_EQ(report->source, "Cloudflare") << path;
    EXPECT_EQ(report->ip, "127.0.0.1");
    EXPECT_EQ(report->country, "DE");
    EXPECT_FALSE(report->geo);
  }
}

TEST_F(ExitInfo, TraceFailuresAreAnsweredWithTheirKeys) {
  // Keeps geolocation failing, so that each case below gets as far as the trace.
  endpoints_.geo_ip_url = server_->https("/status/500");
  struct Case {
    std::string trace;
    std::string key;
  };
  const Case cases[] = {
      {"/status/503", "native.exitCheckUnavailable"},
      {"/big?bytes=65537", "native.networkInfoTooLarge"},
      {"/cdn-cgi/trace?ip=010.0.0.1", "native.exitIpInvalid"},
      {"/status/302", "native.exitIpMissing"},  // a redirect is read as the answer
  };
  for (const Case& c : cases) {
    endpoints_.trace_url = server_->https(c.trace);
    auto report = get_exit_info(*board_, endpoints_, std::nullopt);
    ASSERT_FALSE(report) << c.trace;
    EXPECT_EQ(report.error().key, c.key) << c.trace;
  }
  // The request fails before there is a body, which gives the query key and not the read key.
  endpoints_.trace_url = "https://127.0.0.1:9/cdn-cgi/trace";
  EXPECT_EQ(get_exit_info(*board_, endpoints_, std::nullopt).error().key, "native.exitIpQueryFailed");
}

TEST_F(ExitInfo, TheCallersBeliefMustMatchTheConnection) {
  EXPECT_EQ(get_exit_info(*board_, endpoints_, true).error().key, "native.networkChangedRecheckExit");
  {
    test::HeldLock held(*record_);
    auto report = get_exit_info(*board_, endpoints_, std::nullopt);
    EXPECT_TRUE(report) << "a held record is neither waited for nor busy: "
                        << (report ? "" : report.error().describe());
  }

  // Connected: through the local proxy.
  test::StandInCore standin;
  ASSERT_TRUE(standin.wait_ready());
  {
    // The scope releases the record's lock before the calls below.
    LockedConnectionRecord record = record_->lock();
    record->state = ConnectionState::kConnected;
    record->controller = standin.controller;
    record->network.proxy_port = standin.proxy_port;
  }
  // The mirror of the first check: now the belief "direct" is the wrong one.
  EXPECT_EQ(get_exit_info(*board_, endpoints_, false).error().key, "native.networkChangedRecheckExit");
  auto report = get_exit_info(*board_, endpoints_, true);
  ASSERT_TRUE(report) << report.error().describe();
  EXPECT_TRUE(report->via_proxy);
  EXPECT_EQ(report->source, "IPWHOIS");
}

}  // namespace
}  // namespace qm::probing
