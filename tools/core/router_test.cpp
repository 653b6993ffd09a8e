/*
 * Exercises Router without a network: configurations are JSON texts, and delays and failures are
 * fed in by hand through record_delay() and record_failure(). Choices are read back either as the
 * "now" field of proxy_json() or as the leaf and chain of a route() decision. Each test builds its
 * own Router, because selections, histories and round-robin turns stay in the object and would
 * carry over from one test to the next.
 */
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

// Nests three levels, select over auto over n1 and n2, so chains have groups to list. The sniff
// entry comes first and the rule on probe-0 last, which shows that an entry without an outbound
// does not end the walk.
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
  // The two corp.example cases differ only in the port, so they show that a rule needs all its
  // conditions. notcorp.example ends in the suffix text but not at a label boundary, and
  // tool.exe.old fails the pattern's closing $ anchor.
  for (const Case& c : {
           // No rule applies, so final leads on: select starts at its first member auto, and auto,
           // still unmeasured, at n1.
           Case{{"mixed-in", "127.0.0.1", 80, ""}, {"n1", "auto", "select"}},
           Case{{"probe-0", "127.0.0.1", 80, ""}, {"n1"}},
           Case{{"mixed-in", "a.corp.example", 443, ""}, {}},
           Case{{"mixed-in", "a.corp.example", 80, ""}, {"n1", "auto", "select"}},
           Case{{"mixed-in", "notcorp.example", 443, ""}, {"n1", "auto", "select"}},
           Case{{"mixed-in", "x", 1, "/opt/bin/tool.exe"}, {"n2"}},
           Case{{"mixed-in", "x", 1, "/opt/bin/tool.exe.old"}, {"n1", "auto", "select"}},
       }) {
    RouteDecision decision = router.route(c.input);
    // The rejected case leaves through the block outbound, which is a leaf with a chain of its
    // own, so it is checked by rejected() and not by an empty chain.
    if (c.chain.empty()) {
      EXPECT_TRUE(decision.rejected()) << c.input.host;
    } else {
      EXPECT_EQ(decision.chain, c.chain) << c.input.host << " " << c.input.process_path;
    }
  }
}

// A subscription's lists as the client hands them over: each one inline
// set under one rule, the lists' entries of every kind a list holds.
constexpr const char* kRuleSets =
    R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"trojan","tag":"node","server":"127.0.0.1"},)"
    R"({"type":"block","tag":"deny"}],)"
    R"("route":{"final":"node","rule_set":[)"
    R"({"type":"inline","tag":"direct-list","rules":[{"domain_suffix":["example.cn",".below.example.org"],)"
    R"("domain":["exact.example.org"],"domain_regex":["(?i)^.*\\.wild.\\.example\\.net$"],"domain_keyword":["cdnword"]}]},)"
    R"({"type":"inline","tag":"cidr","rules":[{"ip_cidr":["127.0.8.0/22","::ffff:0:0/96","127.0.0.77"]}]},)"
    R"({"type":"inline","tag":"source","rules":[{"ip_cidr":["127.0.0.5/32"]}]},)"
    R"({"type":"inline","tag":"ports","rules":[{"port":[8080]}]},)"
    R"({"type":"remote","tag":"far","format":"binary","url":"https://rules.example/far.srs"}],)"
    R"("rules":[{"rule_set":["far","ports"],"outbound":"deny"},)"
    R"({"rule_set":["direct-list"],"outbound":"direct"},)"
    R"({"rule_set":"source","rule_set_ip_cidr_match_source":true,"outbound":"deny"},)"
    R"({"domain":["own.example"],"rule_set":["cidr"],"outbound":"direct"}]}})";

// The first rule lists only the remote set and the port set. Neither matches, so the walk goes on
// to the later rules; a hit in either would send the host to deny.
TEST(RouterTest, RuleSetsMatchTheirListsEntries) {
  Router router = make_router(kRuleSets);
  struct Case {
    std::string host;
    std::string source;
    std::string rule;  // empty: the final outbound
    std::string leaf;
  };
  for (const Case& c : {
           Case{"example.cn", "127.0.0.1", "rule_set", "direct"},
           Case{"WWW.Example.CN", "127.0.0.1", "rule_set", "direct"},
           Case{"notexample.cn", "127.0.0.1", "", "node"},
           Case{"a.below.example.org", "127.0.0.1", "rule_set", "direct"},
           Case{"below.example.org", "127.0.0.1", "", "node"},
           Case{"exact.example.org", "127.0.0.1", "rule_set", "direct"},
           Case{"www.exact.example.org", "127.0.0.1", "", "node"},
           Case{"x.wild1.example.net", "127.0.0.1", "rule_set", "direct"},
           Case{"x.wild12.example.net", "127.0.0.1", "", "node"},
           Case{"img.cdnword.test", "127.0.0.1", "rule_set", "direct"},
           // Address items read an address literal; a name is never resolved.
           Case{"127.0.10.3", "127.0.0.1", "rule_set", "direct"},
           Case{"127.0.12.3", "127.0.0.1", "", "node"},
           Case{"127.0.0.77", "127.0.0.1", "rule_set", "direct"},
           Case{"localhost", "127.0.0.1", "", "node"},
           // The set's domain matchers and the rule's own join one OR.
           Case{"own.example", "127.0.0.1", "rule_set", "direct"},
           // Against the source address with rule_set_ip_cidr_match_source.
           Case{"127.0.12.3", "127.0.0.5", "rule_set", "deny"},
       }) {
    RouteDecision decision = router.route({"mixed-in", c.host, 443, "", c.source});
    EXPECT_EQ(decision.rule, c.rule.empty() ? "final" : c.rule) << c.host << " from " << c.source;
    if (c.leaf == "deny") {
      EXPECT_TRUE(decision.rejected()) << c.host;
    } else {
      ASSERT_NE(decision.leaf, nullptr) << c.host;
      EXPECT_EQ(decision.leaf->tag, c.leaf) << c.host << " from " << c.source;
    }
  }
  // A set rule the stand-in cannot read (a port), and a remote set, match nothing.
  EXPECT_EQ(router.route({"mixed-in", "far.example", 8080, "", "127.0.0.1"}).rule, "final");
}

// The published direct list runs to about 120,000 names: looked up, not scanned.
TEST(RouterTest, ALargeListStaysOneLookup) {
  std::string names;
  for (int i = 0; i < 120'000; ++i) names += (i ? ",\"" : "\"") + std::string("site-") + std::to_string(i) + ".example.cn\"";
  std::string text = std::string(R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"deny"}],)") +
                     R"("route":{"final":"direct","rule_set":[{"type":"inline","tag":"list","rules":[{"domain_suffix":[)" +
                     names + R"(]}]}],"rules":[{"rule_set":["list"],"outbound":"deny"}]}})";
  Router router = make_router(text.c_str());
  // Asks for the last name in the list, with www in front so that it must match as a suffix, and
  // then for the first number past the end.
  EXPECT_TRUE(router.route({"mixed-in", "www.site-119999.example.cn", 443, "", ""}).rejected());
  EXPECT_FALSE(router.route({"mixed-in", "www.site-120000.example.cn", 443, "", ""}).rejected());
}

TEST(RouterTest, UrltestFollowsTheLowestMeasuredDelay) {
  Router router = make_router(kConfig);
  router.record_delay("n1", 80);
  router.record_delay("n2", 30);
  EXPECT_EQ(router.proxy_json("auto")->at("now"), "n2");
  EXPECT_EQ(router.proxy_json("auto")->at("history").back()["delay"], 30);
  // n2 is now the current member at 120 against 80 for n1. The configuration sets no tolerance, so
  // leaving n2 relies on the default being under 40 ms.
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
  // 100 for the current n2 is over 50 + 20, so the tolerance no longer holds it.
  router.record_delay("n3", 50);
  EXPECT_EQ(router.proxy_json("fast")->at("now"), "n3");
  // A silent current member is not protected by the tolerance; of the rest, n1 at 90 beats n2 at
  // 100.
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
  // The list order decides, not the delay, so n1 at 900 ms replaces n3 at 400.
  router.record_delay("n1", 900);
  EXPECT_EQ(router.proxy_json("first")->at("now"), "n1") << "back to the first once it answers again";
}

// A route that always goes to `group`: its final outbound.
Router router_to(const std::string& group) {
  std::string text = kGroups;
  // Inserts before the final closing brace, so route becomes a second key beside outbounds, for
  // example "route":{"final":"turns"}.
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
  // The count goes on from 4 over the two members left, so these four connections alternate
  // between n1 and n3.
  for (int i = 0; i < 4; ++i) leaves.push_back(turns.route({"in", "127.0.0.1", 80, ""}).chain.front());
  EXPECT_EQ(std::count(leaves.begin(), leaves.end(), "n2"), 0) << "a failed member takes no connection";
  EXPECT_EQ(turns.route({"in", "127.0.0.1", 80, ""}).chain.back(), "turns");

  Router hashed = router_to("hashed");
  std::set<std::string> used;
  for (int i = 0; i < 40; ++i) {
    std::string host = "host" + std::to_string(i) + ".example";
    std::string leaf = hashed.route({"in", host, 80, ""}).chain.front();
    // The port differs from the call above, and only the host goes into the hash.
    EXPECT_EQ(hashed.route({"in", host, 443, ""}).chain.front(), leaf) << "one host keeps one member";
    used.insert(leaf);
  }
  // With an even hash the chance that forty hosts miss one of three members is about 3 * (2/3)^40,
  // below one in a million.
  EXPECT_EQ(used.size(), 3u) << "forty hosts spread over all three members";
}

TEST(RouterTest, AppPoliciesComeBeforeRules) {
  Router router = make_router(kConfig);
  router.set_app_policies({{"curl", "block"}, {"Tool.exe", "direct"}});
  // The last rule would send probe-0 to n1, so a rejection proves the policy was asked first.
  EXPECT_TRUE(router.route({"probe-0", "127.0.0.1", 80, "/usr/bin/curl"}).rejected());
  // The Tool.EXE rule would give n2 here. The chain has no group because the policy goes straight
  // to the direct outbound.
  EXPECT_EQ(router.route({"mixed-in", "x", 1, "/opt/TOOL.EXE"}).chain, std::vector<std::string>{"direct"});
  EXPECT_EQ(router.app_policy_for("/usr/bin/CURL"), "") << "names without .exe compare exactly";
  EXPECT_EQ(router.route({"probe-0", "127.0.0.1", 80, "/usr/bin/wget"}).chain, std::vector<std::string>{"n1"});
}

TEST(RouterTest, SelectRefusals) {
  Router router = make_router(kConfig);
  EXPECT_EQ(router.select("nothing", "n1"), SelectError::kUnknownGroup);
  // n1 is a member of auto, but a url-test group chooses by itself.
  EXPECT_EQ(router.select("auto", "n1"), SelectError::kNotSelectable);
  // n1 can be reached through auto but is no direct member of select.
  EXPECT_EQ(router.select("select", "n1"), SelectError::kNotMember);
  EXPECT_FALSE(router.select("select", "direct"));
  EXPECT_EQ(router.route({"mixed-in", "127.0.0.1", 80, ""}).chain, (std::vector<std::string>{"direct", "select"}));
}

}  // namespace
}  // namespace qm::core
