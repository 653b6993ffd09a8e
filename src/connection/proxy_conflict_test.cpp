// The conflict scan: a foreign system proxy, tunnel devices of other proxy
// programs, and what must not count (our own values, container bridges,
// our own hosted session).

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "connection/proxy_conflict.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "testing/faulty_internet_settings.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

// The scan's answer, its checks run as tasks of a group the helper owns.
std::optional<std::string> scan_result(const ConflictScan& scan) {
  // One group per call, so no check of an earlier scan shares it; the hanging case below needs its
  // own group because it must act between result and join.
  TaskGroup tasks;
  return start_proxy_conflict_scan(2080, scan, tasks).result();
}

using platform::InterfaceKind;
using platform::NetInterface;

// One row of the scan table. An unset enabled or server is not written to the store at all, which
// differs from writing 0 or an empty text; an unset detail means that the scan must find no
// conflict.
struct ConflictCase {
  const char* name;
  std::optional<std::uint32_t> enabled;
  std::optional<std::string> server;
  std::vector<NetInterface> interfaces;
  std::vector<std::string> own;
  std::optional<std::string> detail;
};

// Fills in only the two sources of a scan. The deadline and our own tunnel addresses keep their
// defaults, and a test that needs others sets them on the returned value.
ConflictScan scan_of(std::shared_ptr<platform::InternetSettings> store,
                     std::function<Result<std::vector<NetInterface>>()> list) {
  ConflictScan scan;
  scan.settings = std::move(store);
  scan.list_interfaces = std::move(list);
  return scan;
}

// Each row feeds stored proxy values and an interface list to one scan and compares the joined
// findings. They are sorted by bytes, so "1" comes before "T" and "T" before a lowercase letter,
// whatever check found them.
TEST(ProxyConflict, ScanTable) {
  const NetInterface lo{"lo", InterfaceKind::kLoopback, {"127.0.0.1", "::1"}};
  const ConflictCase cases[] = {
      {"nothing", {}, {}, {lo}, {}, std::nullopt},
      {"our own value left by a crash", 1, "127.0.0.1:2080", {}, {}, std::nullopt},
      {"localhost and our port", 1, "localhost:2080", {}, {}, std::nullopt},
      {"loopback on another port", 1, "127.0.0.1:7890", {}, {}, "127.0.0.1:7890"},
      {"disabled proxy", 0, "corp:3128", {}, {}, std::nullopt},
      {"enable missing", {}, "corp:3128", {}, {}, std::nullopt},
      {"enabled but empty", 1, "", {}, {}, std::nullopt},
      {"per-protocol naming us is still foreign", 1, "http=127.0.0.1:2080", {}, {}, "http=127.0.0.1:2080"},
      {"tunnel on 198.18", {}, {}, {{"utun9", InterfaceKind::kTunnel, {"198.18.0.1", "fdfe::1"}}}, {}, "TUN 198.18.0.1"},
      {"tunnel on 198.19 and 172.19", {}, {},
       {{"tun0", InterfaceKind::kTunnel, {"198.19.2.3"}}, {"tun1", InterfaceKind::kTunnel, {"172.19.0.1"}}}, {},
       "TUN 172.19.0.1; TUN 198.19.2.3"},
      {"ranges next to ours do not match", {}, {},
       {{"tun0", InterfaceKind::kTunnel, {"198.17.0.1", "172.18.0.1", "172.190.0.1", "10.0.0.1"}}}, {}, std::nullopt},
      {"container bridge on 172.19 is ignored", {}, {},
       {{"br-1a2b", InterfaceKind::kBridge, {"172.19.0.1"}}, {"eth0", InterfaceKind::kOther, {"198.18.5.5"}}}, {},
       std::nullopt},
      {"our own session is skipped", {}, {},
       {{"qm-tun", InterfaceKind::kTunnel, {"172.19.0.1"}}, {"other", InterfaceKind::kTunnel, {"198.18.0.1"}}},
       {"172.19.0.1"}, "TUN 198.18.0.1"},
      {"proxy and tunnel sorted by bytes", 1, "corp:3128", {{"t", InterfaceKind::kTunnel, {"198.18.0.1"}}}, {},
       "TUN 198.18.0.1; corp:3128"},
      {"digit before TUN", 1, "10.0.0.5:8080", {{"t", InterfaceKind::kTunnel, {"198.18.0.1"}}}, {},
       "10.0.0.5:8080; TUN 198.18.0.1"},
      {"duplicates removed, four kept", 1, "proxy:1",
       {{"a", InterfaceKind::kTunnel, {"198.18.0.5", "198.18.0.1"}},
        {"b", InterfaceKind::kTunnel, {"198.18.0.1", "198.18.0.3", "198.18.0.2"}}},
       {}, "TUN 198.18.0.1; TUN 198.18.0.2; TUN 198.18.0.3; TUN 198.18.0.5"},
  };
  for (const ConflictCase& c : cases) {
    // A fresh directory for each row, so that values written for one row cannot be read by the
    // next.
    test::TempDir dir;
    auto store = std::make_shared<platform::InternetSettingsFile>(dir / "s.json", atomic_write_file);
    auto key = store->open(platform::KeyAccess::kReadWrite);
    ASSERT_TRUE(key);
    if (c.enabled) {
      ASSERT_TRUE((*key)->write(platform::kProxyEnable, platform::number_value(*c.enabled)));
    }
    if (c.server) {
      ASSERT_TRUE((*key)->write(platform::kProxyServer, platform::text_value(*c.server)));
    }
    ConflictScan scan = scan_of(store, [&] { return Result<std::vector<NetInterface>>(c.interfaces); });
    scan.own_tunnel_addresses = c.own;
    EXPECT_EQ(scan_result(scan), c.detail) << c.name;
  }
}

// One check going wrong must not hide what the other found: the stored corp:1 is still reported
// while the interface list fails, throws or hangs. The last part turns this round and fails the
// store.
TEST(ProxyConflict, FailingOrSlowChecksCountAsNothingFound) {
  test::TempDir dir;
  // The wrapper passes calls to the real file store until faults are set, so the values can be
  // written first and refused later.
  auto store = std::make_shared<test::FaultyInternetSettings>(
      std::make_shared<platform::InternetSettingsFile>(dir / "s.json", atomic_write_file));
  auto key = store->open(platform::KeyAccess::kReadWrite);
  ASSERT_TRUE((*key)->write(platform::kProxyEnable, platform::number_value(1)));
  ASSERT_TRUE((*key)->write(platform::kProxyServer, platform::text_value("corp:1")));

  ConflictScan failing = scan_of(store, []() -> Result<std::vector<NetInterface>> { return fail("getifaddrs failed"); });
  EXPECT_EQ(scan_result(failing), "corp:1");

  ConflictScan throwing =
      scan_of(store, []() -> Result<std::vector<NetInterface>> { throw std::runtime_error("boom"); });
  EXPECT_EQ(scan_result(throwing), "corp:1");

  // A check that never answers is not waited for past the deadline; the
  // release lets it end, and the group then joins it.
  std::promise<void> release;
  // A shared future can be copied, which the lambda needs to fit into std::function; a plain
  // std::future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  ConflictScan hanging = scan_of(store, [released]() -> Result<std::vector<NetInterface>> {
    // The bound ends the check even if the release never comes, so a broken test cannot block for
    // good.
    released.wait_for(std::chrono::seconds(30));
    return std::vector<NetInterface>{{"t", InterfaceKind::kTunnel, {"198.18.0.1"}}};
  });
  // Far below the 30 s the check may wait, so an answer that comes in time can only be due to the
  // deadline.
  hanging.deadline = std::chrono::milliseconds(100);
  TaskGroup tasks;
  EXPECT_EQ(start_proxy_conflict_scan(2080, hanging, tasks).result(), "corp:1");
  // Must come before the join, which would otherwise sit out the rest of the 30 s wait.
  release.set_value();
  tasks.stop_and_join();

  // Set only now, since the scans above rely on reading corp:1. With the store refusing to open
  // and no interfaces listed, nothing is left to report.
  store->set_faults(test::StoreFaults::refuse_open("Access is denied. (os error 5)"));
  ConflictScan unreadable = scan_of(store, [] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); });
  EXPECT_EQ(scan_result(unreadable), std::nullopt);
}

}  // namespace
}  // namespace qm
