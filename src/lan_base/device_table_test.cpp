/*
 * Drives DeviceTable with made-up times, a store in a temporary directory and a live event
 * channel. Nothing sleeps: each test passes in the moment it wants, counted from t0_, so age
 * limits can be checked to the millisecond. What was published is read back through last_devices,
 * which empties the receiver, so each check sees just the events sent since the one before.
 */
#include "lan_base/device_table.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

class DeviceTableTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = *LanStorage::open(dir_ / "s.sqlite3"); }
  DeviceInfo info(std::string fp, std::optional<std::uint16_t> port = std::nullopt) {
    return DeviceInfo{"peer", "2.0", std::nullopt, DeviceType::kPhone, std::move(fp), port, std::nullopt, std::nullopt};
  }
  std::optional<std::vector<PeerDevice>> last_devices() {
    // Stays empty when no event was waiting, which is how the tests tell "nothing sent" from "an
    // empty table sent".
    std::optional<std::vector<PeerDevice>> last;
    while (std::optional<LanEvent> e = events_rx_.try_next()) last = std::get<std::vector<PeerDevice>>(e->payload);
    return last;
  }
  // Members are destroyed in reverse order, so the store goes before the directory its file is in.
  test::TempDir dir_;
  std::shared_ptr<LanStorage> store_;
  EventChannel events_;
  // Declared after events_, which it subscribes to while the fixture is being built.
  EventChannel::Receiver events_rx_ = events_.subscribe();
  SteadyTime t0_ = SteadyTime{} + std::chrono::hours(1);
};

TEST_F(DeviceTableTest, ReportsReplaceEntriesAndAlwaysPublish) {
  DeviceTable table(events_, store_);
  table.report(DeviceReport{info(""), {"10.0.0.2", 53317}}, t0_);
  EXPECT_EQ(last_devices(), std::nullopt);  // an empty fingerprint changes nothing
  // 257 bytes is one more than kMaxIdentityBytes allows.
  table.report(DeviceReport{info(std::string(257, 'f')), {"10.0.0.2", 53317}}, t0_);
  DeviceInfo long_alias = info("fp9");
  long_alias.alias = std::string(257, 'a');
  table.report(DeviceReport{long_alias, {"10.0.0.2", 53317}}, t0_);
  EXPECT_EQ(last_devices(), std::nullopt);  // over-long identities are not listed
  // Trust is read from the store when a report comes in, so it has to be there before the first
  // one.
  ASSERT_TRUE(store_->trust_device("fp1", "x"));
  table.report(DeviceReport{info("fp1"), {"10.0.0.2", 53317}}, t0_);
  table.report(DeviceReport{info("fp1"), {"10.0.0.3", 53400}}, t0_);
  auto list = last_devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (PeerDevice{"peer", "fp1", "10.0.0.3", 53400, DeviceType::kPhone, true}));
  table.report(DeviceReport{info("fp1"), {"10.0.0.3", 53400}}, t0_);
  EXPECT_TRUE(last_devices());  // unchanged, still published
}

TEST_F(DeviceTableTest, ExpiryKeepsExactly30SecondsAndDropsLater) {
  DeviceTable table(events_, store_);
  table.report(DeviceReport{info("a"), {"10.0.0.2", 1}}, t0_);
  // One millisecond younger than "a": at 30.001 s "a" is over the limit while "b" is exactly 30 s
  // old and stays.
  table.report(DeviceReport{info("b"), {"10.0.0.3", 1}}, t0_ + std::chrono::milliseconds(1));
  (void)last_devices();
  table.expire(t0_ + std::chrono::seconds(30));
  EXPECT_EQ(last_devices(), std::nullopt);  // nothing stale: no event
  table.expire(t0_ + std::chrono::seconds(30) + std::chrono::milliseconds(1));
  auto list = last_devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].fingerprint, "b");
  table.touch("b", t0_ + std::chrono::seconds(60));
  // The touch makes "b" 1 s old here; without it the age would be almost 61 s and the entry would
  // go.
  table.expire(t0_ + std::chrono::seconds(61));
  EXPECT_EQ(table.snapshot().size(), 1u);
}

TEST_F(DeviceTableTest, ARestartDoesNotCountTheStoppedTimeAgainstPeers) {
  DeviceTable table(events_, store_);
  table.report(DeviceReport{info("a"), {"10.0.0.2", 1}}, t0_);
  // Started again long after the last word from the peer.
  const SteadyTime restart = t0_ + std::chrono::minutes(5);
  // Without this, "a" would be five minutes old at the restart and expire at once.
  table.touch_all(restart);
  table.expire(restart);
  ASSERT_TRUE(table.find("a"));
  // Not heard from after the restart either: it goes in its turn.
  table.expire(restart + kDeviceMaxAge + std::chrono::milliseconds(1));
  EXPECT_FALSE(table.find("a"));
}

TEST_F(DeviceTableTest, ProbedDevicesUseTheAddressWhenNoFingerprint) {
  DeviceTable table(events_, store_);
  // A port of 0 counts as absent, so the probed 53317 is used, and the address text becomes the
  // key.
  PeerDevice zero = table.record_probed(info("", 0), {"192.168.1.40", 53317}, t0_);
  EXPECT_EQ(zero.fingerprint, "192.168.1.40:53317");
  EXPECT_EQ(zero.port, 53317);
  PeerDevice other = table.record_probed(info("fp", 53320), {"192.168.1.41", 53317}, t0_);
  EXPECT_EQ(other.port, 53320);
  EXPECT_EQ(table.snapshot().size(), 2u);
  EXPECT_EQ((Endpoint{"fe80::1", 5}).text(), "[fe80::1]:5");
}

TEST_F(DeviceTableTest, TableIsBounded) {
  DeviceTable table(events_, store_);
  // 522 reports, each 1 ms later than the last, push out the ten oldest, fp0 to fp9. The map sorts
  // keys as text (fp10 before fp2), so this also shows that time decides, not key order.
  for (std::size_t i = 0; i < kMaxDevices + 10; ++i) {
    table.report(DeviceReport{info("fp" + std::to_string(i)), {"10.0.0.2", 1}}, t0_ + std::chrono::milliseconds(i));
  }
  std::vector<PeerDevice> all = table.snapshot();
  EXPECT_EQ(all.size(), kMaxDevices);
  EXPECT_TRUE(table.find("fp" + std::to_string(kMaxDevices + 9)));
  EXPECT_FALSE(table.find("fp0"));  // the one heard from longest ago went
}

}  // namespace
}  // namespace qm::lan
