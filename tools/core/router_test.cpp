#include "router.h"

#include <gtest/gtest.h>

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
