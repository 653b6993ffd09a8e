#include "probing/node_reachability.h"

#include <gtest/gtest.h>

#include "testing/loopback.h"

namespace qm::probing {
namespace {

TEST(NodeReachability, ArgumentsAreCheckedFirst) {
  const std::pair<std::string, std::uint16_t> refused[] = {
      {"", 443}, {std::string(254, 'a'), 443}, {"127.0.0.1", 0}, {std::string("127.0.0.1\0.example", 18), 443}};
  for (const auto& [host, port] : refused) {
    auto answer = probe_node(host, port);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "native.nodeAddressInvalid") << host.size();
  }
  // 253 bytes is a host name like any other (this one does not exist).
  auto long_name = probe_node(std::string(245, 'a') + ".invalid", 443);
  ASSERT_FALSE(long_name);
  EXPECT_NE(long_name.error().text(), "native.nodeAddressInvalid");
}

TEST(NodeReachability, ConnectTimesAndFailures) {
  test::Listener listening;
  auto reached = probe_node("127.0.0.1", listening.port());
  ASSERT_TRUE(reached) << reached.error().describe();
  EXPECT_LT(*reached, 900u);
  ASSERT_TRUE(probe_node("localhost", listening.port()));

  // A refusal is not told apart from a time-out.
  std::uint16_t closed = test::free_port();
  EXPECT_EQ(probe_node("127.0.0.1", closed).error().text(), "native.nodeConnectTimeout");

  auto unknown = probe_node("name.invalid", 443);
  ASSERT_FALSE(unknown);
  // The resolver's English stays in the detail; the page gets a key.
  EXPECT_EQ(unknown.error().key, "native.nodeResolveFailed");
  ASSERT_EQ(unknown.error().values.size(), 1u);
  const std::string reason = unknown.error().values[0].second.get<std::string>();
  EXPECT_TRUE(reason == "native.transportNameNotResolved" || reason == "native.transportTimedOut" ||
              reason == "native.transportFailed")
      << unknown.error().describe();
  EXPECT_NE(unknown.error().detail.find("name.invalid: "), std::string::npos) << unknown.error().describe();
}

}  // namespace
}  // namespace qm::probing
