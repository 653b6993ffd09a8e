#include "router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qm::core {
namespace {

Router make_router(const char* text) {
  auto config = parse_core_config(text);
  EXPECT_TRUE(config) << config.error().describe();
  return Router(*config, {});
}

constexpr const char* kConfig =
    R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["auto","direct"]},)"
    R"({"type":"urltest","tag":"auto","outbounds":["n1","n2"]},{"type":"direct","tag":"direct"},)"
    R"({"type":"trojan","tag":"n1","server":"127.0.0.1"},{"type":"trojan","tag":"n2","server":"127.0.0.1"},)"
    R"({"type":"block","tag":"deny"}],)"
    R"("route":{"final":"select","rules":[)"
    R"({"action":"sniff"},)"
    R"({"inbound":["quenmoor-app-block"],"action":"reject","process_path_regex":["^$"]},)"
    R"({"process_path_regex":["(?i)(?:^|[\\/])Tool\\.EXE$"],"outbound":"n2"},)"
    R"({"domain_suffix":["corp.example"],"port":[443],"outbound":"deny"},)"
    R"({"inbound":"probe-0","outbound":"n1"}]}})";

TEST(RouterTest, RulesInOrderThenFinalThroughGroups) {
  Router router = make_router(kConfig);
  struct Case {
    RouteInput input;
    std::vector<std::string> chain;  // empty: rejected
  };
  for (const Case& c : {
           Case{{"mixed-in", "127.0.0.1", 80, ""}, {"n1", "auto", "select"}},
           Case{{"probe-0", "127.0.0.1", 80, ""}, {"n1"}},
           Case{{"mixed-in", "a.corp.example", 443, ""}, {}},
           Case{{"mixed-in", "a.corp.example", 80, ""}, {"n1", "auto", "select"}},
           Case{{"mixed-in", "notcorp.example", 443, ""}, {"n1", "auto", "select"}},
           Case{{"mixed-in", "x", 1, "/opt/bin/tool.exe"}, {"n2"}},
           Case{{"mixed-in", "x", 1, "/opt/bin/tool.exe.old"}, {"n1", "auto", "select"}},
       }) {
    RouteDecision decision = router.route(c.input);
    if (c.chain.empty()) {
      EXPECT_TRUE(decision.rejected()) << c.input.host;
    } else {
      EXPECT_EQ(decision.chain, c.chain) << c.input.host << " " << c.input.process_path;
    }
  }
}

TEST(RouterTest, UrltestFollowsTheLowestMeasuredDelay) {
  Router router = make_router(kConfig);
  router.record_delay("n1", 80);
  router.record_delay("n2", 30);
  EXPECT_EQ(router.proxy_json("auto")->at("now"), "n2");
  EXPECT_EQ(router.proxy_json("auto")->at("history").back()["delay"], 30);
  router.record_delay("n2", 120);
  EXPECT_EQ(router.proxy_json("auto")->at("now"), "n1");
  EXPECT_EQ(router.proxy_json("n2")->at("history").size(), 2u);
}

// Three nodes under each kind of measured group.
constexpr const char* kGroups =
    R"({"outbounds":[{"type":"trojan","tag":"n1","server":"127.0.0.1"},{"type":"trojan","tag":"n2","server":"127.0.0.1"},)"
    R"({"type":"trojan","tag":"n3","server":"127.0.0.1"},)"
    R"({"type":"clash-url-test","tag":"fast","outbounds":["n1","n2","n3"],"tolerance":20},)"
    R"({"type":"clash-fallback","tag":"first","outbounds":["n1","n2","n3"]},)"
    R"({"type":"clash-load-balance","tag":"turns","outbounds":["n1","n2","n3"],"strategy":"round-robin"},)"
    R"({"type":"clash-load-balance","tag":"hashed","outbounds":["n1","n2","n3"]},)"
    R"({"type":"selector","tag":"outer","outbounds":["first","n3"]}]})";

TEST(RouterTest, UrlTestKeepsItsMemberWithinTheTolerance) {
  Router router = make_router(kGroups);
  EXPECT_EQ(router.proxy_json("fast")->at("now"), "n1") << "unmeasured: the first member";
  router.record_failure("n1");
  EXPECT_EQ(router.proxy_json("fast")->at("now"), "n2") << "nothing measured yet, but n1 is known to be silent";
  router.record_delay("n2", 100);
  EXPECT_EQ(router.proxy_json("fast")->at("now"), "n2");
  router.record_delay("n1", 90);
  EXPECT_EQ(router.proxy_json("fast")->at("now"), "n2") << "10 ms faster is within the tolerance of 20";
  router.record_delay("n3", 50);
  EXPECT_EQ(router.proxy_json("fast")->at("now"), "n3");
  router.record_failure("n3");
  EXPECT_EQ(router.proxy_json("fast")->at("now"), "n1") << "a member that stopped answering is left";
  EXPECT_EQ(router.proxy_json("n3")->at("history").back()["delay"], 0) << "a failed test shows as delay 0";
}

TEST(RouterTest, FallbackTakesTheFirstMemberThatAnswers) {
  Router router = make_router(kGroups);
  EXPECT_EQ(router.proxy_json("first")->at("now"), "n1");
  router.record_failure("n1");
  EXPECT_EQ(router.proxy_json("first")->at("now"), "n2");
  EXPECT_EQ(router.proxy_json("outer")->at("now"), "first");
  EXPECT_EQ(router.resolve_leaf("outer")->tag, "n2") << "a selector over the fallback group follows it";
  router.record_failure("n2");
  router.record_delay("n3", 400);
  EXPECT_EQ(router.proxy_json("first")->at("now"), "n3") << "slow but answering";
  router.record_delay("n1", 900);
  EXPECT_EQ(router.proxy_json("first")->at("now"), "n1") << "back to the first once it answers again";
}

// A route that always goes to `group`: its final outbound.
Router router_to(const std::string& group) {
  std::string text = kGroups;
  text.insert(text.size() - 1, R"(,"route":{"final":")" + group + R"("})");
  return make_router(text.c_str());
}

TEST(RouterTest, LoadBalanceSpreadsConnectionsOverAnsweringMembers) {
  Router turns = router_to("turns");
  std::vector<std::string> leaves;
  for (int i = 0; i < 4; ++i) leaves.push_back(turns.route({"in", "127.0.0.1", 80, ""}).chain.front());
  EXPECT_EQ(leaves, (std::vector<std::string>{"n1", "n2", "n3", "n1"}));
  turns.record_failure("n2");
  leaves.clear();
  for (int i = 0; i < 4; ++i) leaves.push_back(turns.route({"in", "127.0.0.1", 80, ""}).chain.front());
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), "n2"), 0) << "a failed member takes no connection";
  EXPECT_EQ(turns.route({"in", "127.0.0.1", 80, ""}).chain.back(), "turns");

  Router hashed = router_to("hashed");
  std::set<std::string> used;
  for (int i = 0; i < 40; ++i) {
    std::string host = "host" + std::to_string(i) + ".example";
    std::string leaf = hashed.route({"in", host, 80, ""}).chain.front();
    EXPECT_EQ(hashed.route({"in", host, 443, ""}).chain.front(), leaf) << "one host keeps one member";
    used.insert(leaf);
  }
  EXPECT_EQ(used.size(), 3u) << "forty hosts spread over all three members";
}

TEST(RouterTest, AppPoliciesComeBeforeRules) {
  Router router = make_router(kConfig);
  router.set_app_policies({{"curl", "block"}, {"Tool.exe", "direct"}});
  EXPECT_TRUE(router.route({"probe-0", "127.0.0.1", 80, "/usr/bin/curl"}).rejected());
  EXPECT_EQ(router.route({"mixed-in", "x", 1, "/opt/TOOL.EXE"}).chain, std::vector<std::string>{"direct"});
  EXPECT_EQ(router.app_policy_for("/usr/bin/CURL"), "") << "names without .exe compare exactly";
  EXPECT_EQ(router.route({"probe-0", "127.0.0.1", 80, "/usr/bin/wget"}).chain, std::vector<std::string>{"n1"});
}

TEST(RouterTest, SelectRefusals) {
  Router router = make_router(kConfig);
  EXPECT_EQ(router.select("nothing", "n1"), SelectError::kUnknownGroup);
  EXPECT_EQ(router.select("auto", "n1"), SelectError::kNotSelectable);
  EXPECT_EQ(router.select("select", "n1"), SelectError::kNotMember);
  EXPECT_FALSE(router.select("select", "direct"));
  EXPECT_EQ(router.route({"mixed-in", "127.0.0.1", 80, ""}).chain, (std::vector<std::string>{"direct", "select"}));
}

}  // namespace
}  // namespace qm::core
