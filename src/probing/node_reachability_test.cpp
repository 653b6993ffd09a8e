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
  EXPECT_TRUE(unknown.error().text().starts_with(R"({"key":"native.nodeResolveFailed","values":{"error":)"))
      << unknown.error().text();
}

}  // namespace
}  // namespace qm::probing
