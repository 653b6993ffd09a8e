// Interface kinds from sysfs entries, and the real list.

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/net_interfaces.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

// Each row becomes a folder in a temporary directory that stands in for /sys/class/net, holding
// just the files the row names, so the outcome does not depend on the machine's own interfaces.
TEST(NetInterfaces, KindsComeFromSysfs) {
  test::TempDir sys;
  struct Case {
    const char* name;
    const char* tun_flags;  // nullptr: no such file
    const char* type;
    bool bridge;
    InterfaceKind kind;
  };
  // tun0 and tap0 differ in the lowest bit of tun_flags, wg0 and gre1 are known by type alone, and
  // "odd" shows that unparsable files fall through to kOther.
  const Case cases[] = {
      {"tun0", "0x1001\n", "65534\n", false, InterfaceKind::kTunnel},
      {"tap0", "0x1002\n", "1\n", false, InterfaceKind::kOther},
      {"wg0", nullptr, "65534\n", false, InterfaceKind::kTunnel},
      {"gre1", nullptr, "778\n", false, InterfaceKind::kTunnel},
      {"br-1a2b", nullptr, "1\n", true, InterfaceKind::kBridge},
      {"eth0", nullptr, "1\n", false, InterfaceKind::kOther},
      {"odd", "garbage\n", "x\n", false, InterfaceKind::kOther},
      {"gone", nullptr, nullptr, false, InterfaceKind::kOther},
  };
  for (const Case& c : cases) {
    auto dir = sys / c.name;
    std::filesystem::create_directories(dir);
    if (c.tun_flags) test::write_file(dir / "tun_flags", c.tun_flags);
    if (c.type) test::write_file(dir / "type", c.type);
    if (c.bridge) std::filesystem::create_directories(dir / "bridge");
    EXPECT_EQ(classify_interface(sys.path(), c.name, false), c.kind) << c.name;
  }
  // The files of tun0 from the loop still say tunnel, so this proves that the loopback flag wins
  // over them.
  EXPECT_EQ(classify_interface(sys.path(), "tun0", true), InterfaceKind::kLoopback);
}

TEST(NetInterfaces, TheLoopbackInterfaceIsListed) {
  auto list = list_net_interfaces();
  ASSERT_TRUE(list) << list.error().key;
  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& n) { return n.kind == InterfaceKind::kLoopback; });
  // Stops the test here if nothing was found, since the next line dereferences the iterator.
  ASSERT_NE(lo, list->end());
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1"), lo->addresses.end());
}

}  // namespace
}  // namespace qm::platform
