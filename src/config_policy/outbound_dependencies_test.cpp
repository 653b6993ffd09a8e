#include "config_policy/outbound_dependencies.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The core's words for a document's first dependency fault, "starts" when
// the core would start its outbounds.
std::string verdict(const char* document) {
  Result<Json> config = parse_json_strict(document);
  if (!config) return "not JSON";
  std::optional<DependencyFault> fault = find_dependency_fault(*config);
  return fault ? dependency_fault_text(*fault) : std::string("starts");
}

TEST(OutboundDependencies, CirclesAndMissingTagsAreFoundAsTheCoreFindsThem) {
  struct Case {
    const char* what;
    const char* document;
    const char* expected;
  };
  const Case cases[] = {
      {"a detour there and back",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"127.0.0.1","server_port":1,"detour":"b"},
                        {"type":"socks","tag":"b","server":"127.0.0.1","server_port":2,"detour":"a"}]})",
       "circular outbound dependency: a -> b -> a"},
      {"a detour to itself", R"({"outbounds":[{"type":"socks","tag":"a","server":"127.0.0.1","server_port":1,"detour":"a"}]})",
       "circular outbound dependency: a -> a"},
      // The core's own ShadowTLS example, with the ShadowTLS outbound dialled
      // through the shadowsocks node it carries.
      {"a ShadowTLS outbound through its own node",
       R"({"outbounds":[{"type":"shadowsocks","tag":"ss","method":"2022-blake3-aes-128-gcm","password":"p","detour":"stls"},
                        {"type":"shadowtls","tag":"stls","server":"127.0.0.1","server_port":443,"version":3,
                         "password":"p","tls":{"enabled":true},"detour":"ss"}]})",
       "circular outbound dependency: ss -> stls -> ss"},
      {"a node whose detour is a group that holds it",
       R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["n1","n2"]},
                        {"type":"socks","tag":"n1","server":"127.0.0.1","server_port":1},
                        {"type":"socks","tag":"n2","server":"127.0.0.1","server_port":2,"detour":"select"}]})",
       "circular outbound dependency: select -> n2 -> select"},
      {"an endpoint in the circle",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"127.0.0.1","server_port":1,"detour":"wg"}],
           "endpoints":[{"type":"wireguard","tag":"wg","detour":"a"}]})",
       "circular outbound dependency: a -> wg -> a"},
      {"a detour to a tag nobody has",
       R"({"outbounds":[{"type":"socks","tag":"a","server":"127.0.0.1","server_port":1,"detour":"gone"}]})",
       "dependency[gone] not found for outbound[a]"},
      {"a member nobody has", R"({"outbounds":[{"type":"urltest","tag":"auto","outbounds":"gone"}]})",
       "dependency[gone] not found for outbound[auto]"},
      {"a chain of three and groups over it",
       R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["c","auto"]},
                        {"type":"urltest","tag":"auto","outbounds":["a","b","c"]},
                        {"type":"socks","tag":"a","server":"127.0.0.1","server_port":1},
                        {"type":"socks","tag":"b","server":"127.0.0.1","server_port":2,"detour":"a"},
                        {"type":"socks","tag":"c","server":"127.0.0.1","server_port":3,"detour":"b"},
                        {"type":"direct","tag":"direct"}]})",
       "starts"},
      // Two nodes through one ShadowTLS outbound: shared, not circular.
      {"two nodes through one outbound",
       R"({"outbounds":[{"type":"shadowsocks","tag":"ss1","method":"none","detour":"stls"},
                        {"type":"shadowsocks","tag":"ss2","method":"none","detour":"stls"},
                        {"type":"shadowtls","tag":"stls","server":"127.0.0.1","server_port":443}]})",
       "starts"},
      {"empty and absent names are the member checks' matter",
       R"({"outbounds":[{"type":"socks","tag":"a","detour":""},{"type":"selector","tag":"s","outbounds":[]},{"type":"direct"}]})",
       "starts"},
      {"no outbounds", R"({"route":{"final":"x"}})", "starts"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.document), c.expected) << c.what;
}

TEST(OutboundDependencies, ALongChainIsWalkedWithoutRecursion) {
  Json outbounds = Json::array();
  constexpr int kLength = 20'000;
  for (int i = 0; i < kLength; ++i) {
    Json node{{"type", "socks"}, {"tag", "n" + std::to_string(i)}};
    if (i > 0) node["detour"] = "n" + std::to_string(i - 1);
    outbounds.push_back(std::move(node));
  }
  EXPECT_FALSE(find_dependency_fault(Json{{"outbounds", outbounds}}));
  outbounds[0]["detour"] = "n" + std::to_string(kLength - 1);
  std::optional<DependencyFault> fault = find_dependency_fault(Json{{"outbounds", outbounds}});
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->tags.size(), static_cast<std::size_t>(kLength) + 1);
  EXPECT_EQ(fault->tags.front(), fault->tags.back());
}

TEST(OutboundDependencies, TheClientsRefusalNamesTheCircleAsLiterals) {
  Result<Json> config = parse_json_strict(
      R"({"outbounds":[{"type":"socks","tag":"Paris {1}","detour":"b"},{"type":"socks","tag":"b","detour":"Paris {1}"}]})");
  ASSERT_TRUE(config);
  Status cycle = check_outbound_dependencies(*config);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().text(),
            R"({"key":"native.configDependencyCycle","values":{"cycle":{"literal":"Paris {1} → b → Paris {1}"}}})");
  EXPECT_EQ(cycle.error().detail, "circular outbound dependency: Paris {1} -> b -> Paris {1}");

  config = parse_json_strict(R"({"outbounds":[{"type":"socks","tag":"a","detour":"gone"}]})");
  ASSERT_TRUE(config);
  Status missing = check_outbound_dependencies(*config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            R"({"key":"native.configDependencyMissing","values":{"dependency":{"literal":"gone"},"outbound":{"literal":"a"}}})");
}

}  // namespace
}  // namespace qm
