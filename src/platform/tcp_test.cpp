/*
 * Checks the reading of the kernel's port range against fixed texts, then reserves real ports on
 * the running system. The second test needs a working loopback and a readable /proc.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/file_read.h"

namespace qm::platform {
namespace {

TEST(PortsBelowEphemeral, ReadsTheSystemRange) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> last;
  };
  // The last port is one below the low end: 32768 gives 32767. 10999 and 11000 stand on either
  // side of the smallest low end accepted.
  const Case cases[] = {
      {"32768\t60999\n", 32767},
      {"20000 30000", 19999},
      {"10999\t60999\n", std::nullopt},  // fewer than a thousand ports below
      {"11000\t60999\n", 10999},
      {"1024\t65535\n", std::nullopt},
      {"60999\t32768\n", std::nullopt},
      {"32768\n", std::nullopt},
      {"", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PortRange> range = ports_below_ephemeral(c.text);
    // Ends the test on a mismatch, so *c.last below is read only when it holds a value.
    ASSERT_EQ(range.has_value(), c.last.has_value()) << c.text;
    if (range) {
      EXPECT_EQ(range->first, kLowestDrawnPort) << c.text;
      EXPECT_EQ(range->last, *c.last) << c.text;
    }
  }
}

TEST(ReserveLoopbackPort, HoldsAPortOutsideWhatOutgoingConnectionsGet) {
  auto reserved = reserve_loopback_port();
  ASSERT_TRUE(reserved);
  EXPECT_TRUE(*tcp_accepts({"127.0.0.1", reserved->port}, std::chrono::seconds(5))) << "the listener is held";
  auto range_text = read_regular_file("/proc/sys/net/ipv4/ip_local_port_range", 64);
  ASSERT_TRUE(range_text);
  if (std::optional<PortRange> range = ports_below_ephemeral(*range_text)) {
    EXPECT_GE(reserved->port, range->first);
    EXPECT_LE(reserved->port, range->last);
  }
  // The first reservation is still listening, so this one cannot get the same port.
  auto second = reserve_loopback_port();
  ASSERT_TRUE(second);
  EXPECT_NE(second->port, reserved->port);
}

}  // namespace
}  // namespace qm::platform
