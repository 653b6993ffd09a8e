/*
 * Tests the network check from its separate parts up to whole runs. A table drives the repair
 * judgement, and a file-backed store in a temporary directory feeds the proxy settings read. The
 * fixture tests then run network_check against test endpoints with idle, connected, unsettled and
 * poisoned states and look at the JSON answer or the error key. They hand over a published view
 * rather than the record, so a change to the record matters only once it shows there.
 */
#include "probing/network_check.h"

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "testing/connection_fixture.h"
#include "testing/endpoints_suite.h"
#include "testing/standin_core.h"

namespace qm::probing {
namespace {

using S = ConnectionState;

// The repair part for every settled state, mode and finding.
TEST(NetworkCheckRepair, SystemProxyStatusMatrix) {
  struct Case {
    S state;
    bool system_mode;
    bool port_ok;
    ProxyStatus status;
    bool backup;
    NetworkCheckRepair expected;
  };
  // Empty braces in the status column mean "not read". The kFailed row with a backup shows that
  // the mode does not matter when not connected; the row with a dead port and matching settings
  // shows that the two verdicts are independent.
  const Case cases[] = {
      {S::kIdle, true, false, {}, false, {"off", "off", {}}},
      {S::kIdle, true, false, {}, true, {"off", "problem", {}}},
      {S::kFailed, true, false, {}, false, {"problem", "off", {}}},
      {S::kFailed, false, false, {}, true, {"problem", "problem", {}}},
      {S::kConnected, true, true, true, false, {"ok", "ok", {}}},
      {S::kConnected, true, true, false, false, {"ok", "problem", {}}},
      {S::kConnected, true, false, true, true, {"problem", "ok", {}}},
      {S::kConnected, true, true, std::string("Permission denied (os error 13)"), false,
       {"ok", "unknown", "Permission denied (os error 13)"}},
      {S::kConnected, false, true, {}, true, {"ok", "off", {}}},  // tun or manual: not ours to judge
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_repair(c.state, c.system_mode, c.port_ok, c.status, c.backup), c.expected)
        << static_cast<int>(c.state) << " system " << c.system_mode << " backup " << c.backup;
  }
  EXPECT_EQ(dump_json(NetworkCheckRepair{"ok", "unknown", "e"}.to_json()),
            R"({"connection":"ok","systemProxy":"unknown","systemProxyError":"e"})");
}

TEST(NetworkCheckRepair, TheDesktopProxyIsOursOnlyWhenExactlyOurs) {
  test::TempDir dir;
  platform::InternetSettingsFile store(dir / "internet-settings.json", atomic_write_file);
  // An ASSERT in here returns from the lambda only, so the loop below would carry on with the test
  // already marked as failed.
  auto set = [&](std::uint32_t enable, std::string server, std::string pac) {
    auto key = store.open(platform::KeyAccess::kReadWrite);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->write(platform::kProxyEnable, platform::number_value(enable)));
    ASSERT_TRUE((*key)->write(platform::kProxyServer, platform::text_value(server)));
    ASSERT_TRUE((*key)->write(platform::kAutoConfigUrl, platform::text_value(pac)));
  };
  struct Case {
    std::uint32_t enable;
    std::string server;
    std::string pac;
    bool ours;
  };
  // Each refused row differs from the first in one thing: the switch, the port, a scheme, a
  // trailing space or an automatic configuration address.
  const Case cases[] = {
      {1, "127.0.0.1:2080", "", true},
      {0, "127.0.0.1:2080", "", false},
      {1, "127.0.0.1:2081", "", false},
      {1, "http://127.0.0.1:2080", "", false},
      {1, "127.0.0.1:2080 ", "", false},
      {1, "127.0.0.1:2080", "http://pac/", false},
  };
  for (const Case& c : cases) {
    set(c.enable, c.server, c.pac);
    auto ours = read_system_proxy_status(&store, 2080);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, c.ours) << c.server << " " << c.pac;
  }
  // This is a failed result, not a false verdict: without a store there is nothing to compare.
  EXPECT_FALSE(read_system_proxy_status(nullptr, 2080));
}

class NetworkCheck : public test::EndpointsRecordSuite {
 protected:
  platform::HostLookupPool lookups_;
  // Two threads and the helping caller are fewer than the four branches of an idle check, so the
  // branches have to share threads.
  boost::asio::thread_pool pool_{2};  // joined before the look-ups go
};

// When not connected, exitIp takes the direct address, and proxyIpv6Ip stays empty because no
// proxied branch was started.
TEST_F(NetworkCheck, IdleChecksDirectlyAndSendsNothingThroughTheProxy) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  auto answer = network_check(*test::published_of(*record), endpoints_, lookups_, pool_);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ((*answer)["localOk"], true);
  EXPECT_EQ((*answer)["proxy"], "off");
  EXPECT_EQ((*answer)["dnsOk"], true);
  EXPECT_EQ((*answer)["exitIp"], "127.0.0.1");
  EXPECT_EQ((*answer)["directIp"], "127.0.0.1");
  EXPECT_EQ((*answer)["ipv6Ip"], "2001:db8::5");
  EXPECT_EQ((*answer)["proxyIpv6Ip"], "");
  EXPECT_EQ((*answer)["connected"], false);
  EXPECT_EQ((*answer)["mode"], "system");
  EXPECT_EQ((*answer)["repair"]["connection"], "off");
  EXPECT_EQ((*answer)["repair"]["systemProxy"], "off");
}

TEST_F(NetworkCheck, FailedTracesAreEmptyAddressesNotErrors) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  // Status 204 passes the 2xx test but carries no body, so the trace fails at the parsing step.
  endpoints_.trace_url = server_->https("/status/204");
  endpoints_.trace_ipv6_url = server_->https("/cdn-cgi/trace?ip=203.0.113.9");  // an IPv4 answer
  // The .invalid domain is reserved and does not resolve, so no look-up can answer true.
  endpoints_.dns_check_names = {"name.invalid", "name.invalid", "name.invalid"};
  auto answer = network_check(*test::published_of(*record), endpoints_, lookups_, pool_);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ((*answer)["localOk"], false);
  EXPECT_EQ((*answer)["exitIp"], "");
  EXPECT_EQ((*answer)["ipv6Ip"], "");
  EXPECT_EQ((*answer)["dnsOk"], false);
}

TEST_F(NetworkCheck, ConnectedChecksThroughTheLocalProxy) {
  test::StandInCore standin;
  ASSERT_TRUE(standin.wait_ready());
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  {
    LockedConnectionRecord locked = record->lock();
    locked->state = S::kConnected;
    // The desktop settings are read only in system mode, so tun mode gives "off" for systemProxy
    // without needing a store.
    locked->mode = ConnectionMode::kTun;
    locked->controller = standin.controller;
    locked->network.proxy_port = standin.proxy_port;
  }
  auto answer = network_check(*test::published_of(*record), endpoints_, lookups_, pool_);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ((*answer)["proxy"], "ok");
  EXPECT_EQ((*answer)["exitIp"], "127.0.0.1");
  EXPECT_EQ((*answer)["directIp"], "") << "tun mode shows no direct address";
  EXPECT_EQ((*answer)["localOk"], true);
  EXPECT_EQ((*answer)["proxyIpv6Ip"], "2001:db8::5");
  EXPECT_EQ((*answer)["repair"]["connection"], "ok");
  EXPECT_EQ((*answer)["repair"]["systemProxy"], "off");

  // A connected record whose proxy port does not answer.
  standin.stop();
  // The record still says connected, so both state reads agree and the check completes. The dead
  // port shows up twice, in the proxied trace and in the port probe.
  answer = network_check(*test::published_of(*record), endpoints_, lookups_, pool_);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["proxy"], "fail");
  EXPECT_EQ((*answer)["repair"]["connection"], "problem");
}

TEST_F(NetworkCheck, AHeldRecordIsNotWaitedForAndAnUnsettledOneAnswersAtOnce) {
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  std::shared_ptr<PublishedConnection> board = test::published_of(*record);
  {
    // The lock is held for the whole call, so an answer means that neither state read had to wait
    // for it.
    test::HeldLock held(*record);
    auto answer = network_check(*board, endpoints_, lookups_, pool_);
    EXPECT_TRUE(answer) << "the published view is read: " << (answer ? "" : answer.error().describe());
  }
  // kConnecting is not a settled state, so the first read refuses before any branch starts.
  record->lock()->state = S::kConnecting;
  auto answer = network_check(*board, endpoints_, lookups_, pool_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().key, "native.connectionStateBusy");
  // The poisoned flag alone is enough for a refusal, so the phase can stay at its default.
  ConnectionView poisoned;
  poisoned.poisoned = true;
  answer = network_check(*test::board_showing(poisoned), endpoints_, lookups_, pool_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().key, "native.connectionStateBusy");
}

}  // namespace
}  // namespace qm::probing
