// Discovery, mDNS and the subnet scan between devices in network namespaces
// of the test's own (see netns_harness.h); nothing leaves them.

#include <gtest/gtest.h>

#include "testing/netns_harness.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

using fixtures::TestLan;
using namespace std::chrono_literals;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    lan_ = TestLan::make(3, why);
    if (!lan_) GTEST_SKIP() << "no test network namespaces: " << why;
  }

  // Starts a peer in host `h` and waits for its start line.
  TestLan::Device* peer(int h, std::vector<std::string> args) {
    std::filesystem::path data = dir_ / ("data" + std::to_string(h));
    std::filesystem::create_directories(data);
    args.insert(args.begin(), {"--dir", data.string(), "--alias", "host" + std::to_string(h)});
    TestLan::Device* d = lan_->start(h, qm::test::lan_peer_path(), dir_ / ("out" + std::to_string(h)), args);
    EXPECT_NE(d, nullptr);
    return d;
  }
  std::optional<Json> started(TestLan::Device* d) {
    return TestLan::wait_line(d->out, "started", [](const Json&) { return true; }, 15s);
  }
  std::optional<Json> sees(TestLan::Device* d, const std::string& fp, std::chrono::milliseconds deadline) {
    return TestLan::wait_line(d->out, "devices", [&](const Json& l) { return TestLan::lists(l, fp); }, deadline);
  }

  qm::test::TempDir dir_;
  std::unique_ptr<TestLan> lan_;
};

TEST_F(NetnsTest, MulticastFindsTheOtherWithinOneAnnouncementPeriod) {
  // A announces rarely, so B can learn of A only from A's reply to B's
  // own announcement, which reaches B's listening socket.
  TestLan::Device* a = peer(1, {"--discover", "multicast", "--announce-ms", "60000"});
  std::optional<Json> a_up = started(a);
  ASSERT_TRUE(a_up);
  TestLan::Device* b = peer(2, {"--discover", "multicast"});
  std::optional<Json> b_up = started(b);
  ASSERT_TRUE(b_up);
  std::string a_fp = a_up->at("fingerprint"), b_fp = b_up->at("fingerprint");
  std::optional<Json> a_sees_b = sees(a, b_fp, 5s);
  ASSERT_TRUE(a_sees_b) << "A did not hear B's announcement within one period";
  std::optional<Json> b_sees_a = sees(b, a_fp, 5s);
  ASSERT_TRUE(b_sees_a) << "B did not get A's reply";
  for (const Json& d : a_sees_b->at("devices")) {
    if (d.value("fingerprint", "") == b_fp) {
      EXPECT_EQ(d.value("address", ""), "10.77.0.2");
      EXPECT_EQ(d.value("port", 0), 53317);
    }
  }
}

TEST_F(NetnsTest, MdnsResolvesTheOther) {
  TestLan::Device* a = peer(1, {"--discover", "mdns"});
  std::optional<Json> a_up = started(a);
  ASSERT_TRUE(a_up);
  TestLan::Device* b = peer(2, {"--discover", "mdns"});
  std::optional<Json> b_up = started(b);
  ASSERT_TRUE(b_up);
  std::optional<Json> a_sees_b = sees(a, b_up->at("fingerprint"), 10s);
  ASSERT_TRUE(a_sees_b) << "A did not resolve B by mDNS";
  std::optional<Json> b_sees_a = sees(b, a_up->at("fingerprint"), 10s);
  ASSERT_TRUE(b_sees_a) << "B did not resolve A by mDNS";
  for (const Json& d : a_sees_b->at("devices")) {
    EXPECT_EQ(d.value("address", ""), "10.77.0.2");
    EXPECT_EQ(d.value("deviceType", ""), "desktop");
  }
}

TEST_F(NetnsTest, ScanFindsThePeerPastSilentAndStallingHosts) {
  // Host 2 serves, host 3 accepts TCP and never answers TLS, every other
  // address of the /24 is silent.
  TestLan::Device* b = peer(2, {"--discover", "none"});
  std::optional<Json> b_up = started(b);
  ASSERT_TRUE(b_up);
  TestLan::Device* stall = lan_->start(3, qm::test::lan_peer_path(), dir_ / "out3", {"--stall"});
  ASSERT_NE(stall, nullptr);
  ASSERT_TRUE(started(stall));
  TestLan::Device* a = peer(1, {"--discover", "none", "--scan"});
  ASSERT_TRUE(started(a));
  std::optional<Json> finished = TestLan::wait_line(a->out, "scan", [](const Json&) { return true; }, 60s);
  ASSERT_TRUE(finished) << "the scan did not finish";
  EXPECT_TRUE(sees(a, b_up->at("fingerprint"), 0ms)) << "the scan did not record B";
  std::cout << "scan of 253 hosts: " << finished->at("ms").get<long long>() << " ms\n";
}

}  // namespace
}  // namespace qm::lan
