#include "connection/route_carrier.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "connection/controller.h"
#include "testing/standin_core.h"

namespace qm {
namespace {

// Three nodes, the groups a Clash subscription brings (a url-test "Auto",
// a fallback and a select group "Proxy") and the client's "select".
Json outbounds() {
  // Order matters: the first entry is a node, so a configuration without a route gives no carrier,
  // and index 3 is the url-test group that a later check moves to the front. Two direct outbounds
  // are listed so that a tag other than "direct" can be tried as well.
  return Json::parse(R"([
    {"type":"socks","tag":"HK 01","server":"127.0.0.1","server_port":1081},
    {"type":"socks","tag":"JP 02","server":"127.0.0.1","server_port":1082},
    {"type":"socks","tag":"US 03","server":"127.0.0.1","server_port":1083},
    {"type":"clash-url-test","tag":"Auto","outbounds":["HK 01","JP 02","US 03"],"interval":"300s","lazy":true},
    {"type":"clash-fallback","tag":"Backup","outbounds":["US 03","HK 01"]},
    {"type":"selector","tag":"Proxy","outbounds":["Auto","HK 01","JP 02","US 03"]},
    {"type":"direct","tag":"direct"},
    {"type":"direct","tag":"DIRECT"},
    {"type":"selector","tag":"select","outbounds":["HK 01","JP 02","US 03"],"default":"JP 02"}
  ])");
}

// A null `route` leaves the "route" key out of the document, which is how the fall back to the
// first outbound is reached.
Json config(const char* route) {
  Json document = {{"outbounds", outbounds()}};
  if (route) document["route"] = Json::parse(route);
  return document;
}

TEST(RouteCarrier, TheGroupTheCatchAllReaches) {
  struct Case {
    const char* name;
    const char* route;
    std::optional<std::string> carrier;
  };
  // The first case, traced: the reject rule and the domain rule both have matchers and are passed
  // over, the third rule has none and names Auto, so the final "select" is not consulted. An
  // expected std::nullopt has several causes here: a selector, a node, an unknown tag, or a reject
  // that ends routing before Auto is reached.
  const Case cases[] = {
      {"a catch-all rule to a url-test group",
       R"({"rules":[{"inbound":["quenmoor-app-block"],"process_path_regex":["^$"],"action":"reject"},
                    {"domain_suffix":["example.com"],"outbound":"direct"},{"outbound":"Auto"}],"final":"select"})",
       "Auto"},
      {"with its action written out", R"({"rules":[{"action":"route","outbound":"Backup"}]})", "Backup"},
      {"after a sniff", R"({"rules":[{"action":"sniff"},{"outbound":"Auto"}]})", "Auto"},
      {"the final when no rule catches all", R"({"rules":[{"port":[443],"outbound":"direct"}],"final":"Backup"})",
       "Backup"},
      {"a selector: the pick reaches it", R"({"rules":[{"outbound":"Proxy"}]})", std::nullopt},
      {"the final selector", R"({"final":"select"})", std::nullopt},
      {"direct", R"({"rules":[{"outbound":"direct"}],"final":"Auto"})", "direct"},
      {"Direct routing", R"({"rules":[{"inbound":["quenmoor-app-block"],"process_path_regex":["^$"],"action":"reject"}],
                             "final":"direct"})",
       "direct"},
      {"a direct outbound of another tag", R"({"rules":[{"outbound":"DIRECT"}]})", "direct"},
      {"a node", R"({"final":"US 03"})", std::nullopt},
      {"a reject that catches all", R"({"rules":[{"action":"reject"},{"outbound":"Auto"}]})", std::nullopt},
      {"an unknown tag", R"({"final":"gone"})", std::nullopt},
      {"a logical rule is no catch-all", R"({"rules":[{"type":"logical","mode":"or","rules":[],"outbound":"Auto"}]})",
       std::nullopt},
      {"no route: the first outbound", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carrier_group(config(c.route)), c.carrier) << c.name;
  }
  // Puts Auto ahead of the three nodes it lists. With no "route" key the first outbound decides,
  // so the result changes from none to "Auto" by order alone.
  Json first_is_group = {{"outbounds", Json::array({outbounds()[3], outbounds()[0], outbounds()[1], outbounds()[2]})}};
  EXPECT_EQ(carrier_group(first_is_group), "Auto") << "without a route the core sends all to the first outbound";
  // An array is valid JSON but no configuration: the answer is none, not an exception.
  EXPECT_EQ(carrier_group(Json::array()), std::nullopt);
}

TEST(RouteCarrier, SelfChoosingGroups) {
  // No route is given, so the groups alone must decide: Auto and Backup are in the list although
  // nothing sends traffic to them.
  EXPECT_TRUE(has_self_choosing_group(config(nullptr)));
  Json only_selectors = {{"outbounds", Json::array({outbounds()[0], outbounds()[7]})}};
  EXPECT_FALSE(has_self_choosing_group(only_selectors));
}

// As sing-box's Clash API answers "/proxies": nodes have no "now"; a
// url-test group not tested yet answers an empty "now".
TEST(RouteCarrier, GroupMembersOfAProxiesAnswer) {
  Json answer = Json::parse(R"({"proxies":{
    "HK 01":{"type":"Socks","name":"HK 01","udp":true,"history":[]},
    "Auto":{"type":"URLTest","name":"Auto","now":"US 03","all":["HK 01","JP 02","US 03"],"history":[{"delay":12}]},
    "Backup":{"type":"Fallback","name":"Backup","now":"","all":["US 03","HK 01"],"history":[]},
    "Proxy":{"type":"Selector","name":"Proxy","now":"Auto","all":["Auto","HK 01"],"history":[]},
    "Odd":{"type":"Selector","name":"Odd","now":"elsewhere","all":["HK 01"]},
    "Broken":{"type":"Selector","name":"Broken","now":7,"all":[7]},
    "GLOBAL":{"type":"Fallback","name":"GLOBAL","now":"Proxy","all":["Proxy","direct"]}
  }})");
  // HK 01 has no "now", Backup's is empty, Odd's is not in its "all", and Broken's 7 is listed
  // there but is not a text. The three groups left each use a member they list, and GLOBAL is kept
  // like the others.
  std::map<std::string, std::string> expected{{"Auto", "US 03"}, {"Proxy", "Auto"}, {"GLOBAL", "Proxy"}};
  EXPECT_EQ(group_members(answer), expected);
  // A "proxies" of the wrong type and an answer that is no object both give an empty map.
  EXPECT_TRUE(group_members(Json::parse(R"({"proxies":[]})")).empty());
  EXPECT_TRUE(group_members(Json("x")).empty());
}

// An answer with more groups than are kept: the carrier and the groups its
// members lead through are kept whatever their names sort as, and so are
// the other groups asked for first; the rest fill up in name order.
TEST(RouteCarrier, TheCarrierAndItsChainAreKeptInALargeAnswer) {
  // 5,000 numbered groups are 904 more than the limit of 4,096, and the "zz" names sort after all
  // of them, so a cut by name alone would drop the carrier.
  Json proxies = Json::object();
  for (int i = 0; i < 5000; ++i) {
    // Padding to four digits makes name order the same as number order, which the checks on Group
    // 0000 and Group 4999 rely on.
    std::string name = fmt::format("Group {:04}", i);
    proxies[name] = Json{{"type", "Selector"}, {"now", "HK 01"}, {"all", Json::array({"HK 01"})}};
  }
  proxies["zz Auto"] = Json{{"type", "URLTest"}, {"now", "zz Inner"}, {"all", Json::array({"zz Inner", "HK 01"})}};
  proxies["zz Inner"] = Json{{"type", "Fallback"}, {"now", "zz Last"}, {"all", Json::array({"zz Last"})}};
  // Closes the cycle zz Auto, zz Inner, zz Last, zz Auto: a walk that did not stop at a group it
  // already has would not end.
  proxies["zz Last"] = Json{{"type", "URLTest"}, {"now", "zz Auto"}, {"all", Json::array({"zz Auto", "US 03"})}};
  proxies["zz Pick"] = Json{{"type", "Selector"}, {"now", "HK 01"}, {"all", Json::array({"HK 01"})}};
  proxies["HK 01"] = Json{{"type", "Socks"}};
  std::map<std::string, std::string> members = group_members(Json{{"proxies", proxies}}, {"zz Auto", "zz Pick"});
  // The four "zz" groups take 4 places and leave 4,092, filled by Group 0000 to Group 4091. The
  // size is checked before the lookups below because operator[] adds a missing name to the map.
  EXPECT_EQ(members.size(), kGroupMembersLimit);
  EXPECT_EQ(members["zz Auto"], "zz Inner");
  EXPECT_EQ(members["zz Inner"], "zz Last");
  EXPECT_EQ(members["zz Last"], "zz Auto") << "a cycle ends where it began";
  EXPECT_EQ(members["zz Pick"], "HK 01");
  EXPECT_TRUE(members.contains("Group 0000"));
  EXPECT_FALSE(members.contains("Group 4999"));
}

// An answer too large to read whole (more than 4,096 groups over a
// hundred thousand nodes, past the controller's body limit) is no reason to
// show no member at all: the groups asked for first, the carrier and its
// chain, are read one by one.
TEST(RouteCarrier, AnAnswerPastTheBodyLimitStillReadsTheCarrierAndItsChain) {
  test::StandInCore core(Json::object(), [](Json& config) {
    Json& outbounds = config["outbounds"];
    for (int i = 0; i < 130000; ++i) outbounds.push_back(Json{{"tag", fmt::format("n{:06}", i)}, {"type", "direct"}});
    for (int i = 0; i < 5000; ++i) {
      outbounds.push_back(Json{{"tag", fmt::format("Group {:04}", i)}, {"type", "selector"},
                               {"outbounds", Json::array({fmt::format("n{:06}", i)})}});
    }
    // The chain to follow: zz Auto leads to zz Inner, which leads to a plain outbound and so ends
    // there.
    outbounds.push_back(Json{{"tag", "zz Inner"}, {"type", "selector"}, {"outbounds", Json::array({"n000002"})}});
    outbounds.push_back(Json{{"tag", "zz Auto"}, {"type", "selector"}, {"outbounds", Json::array({"zz Inner", "n000001"})}});
  });
  ASSERT_TRUE(core.slot);
  ASSERT_TRUE(core.wait_ready(std::chrono::seconds(60)));
  // The stand-in writes an answer this large slowly under the sanitizers.
  ControllerClient client(std::chrono::seconds(60));
  // Proves the premise first: if the whole answer fitted within the body limit, the read below
  // could pass without reading any group alone.
  ControllerClient::Request whole;
  whole.method = "GET";
  whole.path = "/proxies";
  whole.read_body = true;
  Result<ControllerAnswer> read = client.send(core.controller, whole);
  ASSERT_FALSE(read);
  ASSERT_EQ(read.error().key, ControllerClient::kTooLarge) << read.error().describe();

  // Only zz Auto is asked for. zz Inner comes in as its member, n000002 is no group and adds no
  // entry, and the 5,000 numbered groups stay out.
  Result<std::map<std::string, std::string>> members = read_group_members(client, core.controller, {"zz Auto"});
  ASSERT_TRUE(members) << members.error().describe();
  EXPECT_EQ(*members, (std::map<std::string, std::string>{{"zz Auto", "zz Inner"}, {"zz Inner", "n000002"}}));
}

}  // namespace
}  // namespace qm
