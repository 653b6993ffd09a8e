/*
 * Runs build_tun_config over one small in-memory profile and compares the parts of the document
 * that TUN mode adds, changes or takes away. profile() supplies the starting document, and since
 * the builder edits its argument in place, a test that needs an earlier state keeps its own copy.
 * tun_in() writes the expected rules that are bound to the TUN inbound. The tests go from default
 * settings through changed ones to rebuilding, leaving TUN mode and refused input.
 */
#include "connection/tun_config.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

Json profile() {
  return Json{{"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", 2080}}})},
              {"outbounds", Json::array({{{"type", "vless"}, {"tag", "b"}, {"server", "b.example"}},
                                         {{"type", "vless"}, {"tag", "a"}, {"server", "a.example"}},
                                         {{"type", "vless"}, {"tag", "a2"}, {"server", "a.example"}},
                                         {{"type", "vless"}, {"tag", "ip"}, {"server", "1.2.3.4"}},
                                         {{"type", "vless"}, {"tag", "v6"}, {"server", "2001:db8::1"}},
                                         {{"type", "vless"}, {"tag", "empty"}, {"server", ""}},
                                         {{"type", "direct"}, {"tag", "direct"}}})},
              {"route", {{"final", "select"},
                         {"rules", Json::array({{{"domain_suffix", {"cn", "example.cn"}}, {"outbound", "direct"}},
                                                {{"rule_set", "geosite-cn"}, {"outbound", "direct"}}})},
                         {"rule_set", Json::array({{{"tag", "geosite-cn"}, {"url", "https://x/geosite-cn.srs"}},
                                                   {{"tag", "unused"}, {"url", "https://x/other/geosite-cn.srs"}}})}}}};
}

// Writes the inbound as an array, the form the builder generates. A rule with the plain string
// "tun-in" counts as the user's own, which the rebuild test relies on.
Json tun_in(Json members) {
  members["inbound"] = Json::array({"tun-in"});
  return members;
}

TEST(TunConfig, DefaultSettings) {
  Json config = profile();
  ASSERT_TRUE(build_tun_config(config, true, TunSettings{}));
  // The profile's own "mixed-in" stays in front; the generated inbound is appended, hence back().
  const Json& inbound = config["inbounds"].back();
  // Compares the whole object, so a "stack" or "route_exclude_address" member that appeared
  // without being set would fail here too.
  EXPECT_EQ(inbound, Json({{"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
                           {"auto_route", true},
                           {"dns_mode", "hijack"},
                           {"mtu", 1500},
                           {"strict_route", true},
                           {"tag", "tun-in"},
                           {"type", "tun"}}));
  const Json& rules = config["route"]["rules"];
  // Five generated rules stand in front of the profile's two, 5 + 2 = 7. Route rules are tried
  // from the top, so a user rule placed earlier could take DNS traffic before it is hijacked.
  ASSERT_EQ(rules.size(), 7u);
  EXPECT_EQ(rules[0], tun_in({{"action", "sniff"}}));
  EXPECT_EQ(rules[1], tun_in({{"protocol", "dns"}, {"action", "hijack-dns"}}));
  EXPECT_EQ(rules[2], tun_in({{"port", 53}, {"action", "hijack-dns"}}));
  EXPECT_EQ(rules[3], tun_in({{"ip_version", 6}, {"action", "reject"}}));
  // The outbound is the profile's route.final, here "select".
  EXPECT_EQ(rules[4], tun_in({{"protocol", "stun"}, {"action", "route"}, {"outbound", "select"}}));
  EXPECT_EQ(config["route"]["auto_detect_interface"], true);
  // An object with a strategy while IPv6 is off; with IPv6 on it is the bare tag, as the first
  // settings case shows.
  EXPECT_EQ(config["route"]["default_domain_resolver"], Json({{"server", "velmora-local"}, {"strategy", "prefer_ipv4"}}));

  const Json& dns = config["dns"];
  EXPECT_EQ(dns["final"], "velmora-local");
  EXPECT_EQ(dns["strategy"], "ipv4_only");
  EXPECT_EQ(dns["timeout"], "5s");
  ASSERT_EQ(dns["servers"].size(), 2u);
  EXPECT_EQ(dns["servers"][0]["server"], "223.5.5.5");
  EXPECT_EQ(dns["servers"][1]["type"], "fakeip");
  ASSERT_EQ(dns["rules"].size(), 6u);
  // Must come first: the proxy servers' own names need a real address, and the fake-address rule
  // at index 4 would otherwise answer them. The hosts are sorted and a.example is listed once.
  EXPECT_EQ(dns["rules"][0], Json({{"domain", {"a.example", "b.example"}}, {"server", "velmora-local"}}));
  // Present while IPv6 is off. With IPv6 on it is left out and the later rules move up by one, so
  // domain_suffix is then found at index 1.
  EXPECT_EQ(dns["rules"][1], Json({{"query_type", {"AAAA"}}, {"action", "predefined"}}));
  EXPECT_EQ(dns["rules"][2], Json({{"domain_suffix", {"cn", "example.cn"}}, {"server", "velmora-local"}}));
  EXPECT_EQ(dns["rules"][3], Json({{"rule_set", {"geosite-cn"}}, {"server", "velmora-local"}}));
  EXPECT_EQ(dns["rules"][4]["server"], "velmora-fakeip");
  EXPECT_EQ(dns["rules"][5], Json({{"query_type", {"HTTPS", "SVCB"}}, {"action", "predefined"}}));
}

// Each case starts from a new profile and checks just what its settings influence. The name goes
// into the trace, because a failure inside a lambda would not tell which case was running.
TEST(TunConfig, SettingsCases) {
  struct Case {
    const char* name;
    TunSettings tun;
    std::function<void(const Json&)> check;
  };
  TunSettings ipv6;
  ipv6.ipv6 = true;
  TunSettings remote;
  remote.dns_mode = "remote";
  remote.dns_remote = "google";
  TunSettings other;
  other.stack = "gvisor";
  other.route_exclude = {"10.0.0.0/8"};
  other.dns_domestic = "dnspod";
  // Not a mode the builder knows; the check below expects the default, fake addresses.
  other.dns_mode = "anything";
  const Case cases[] = {
      {"ipv6", ipv6,
       [](const Json& c) {
         // One fewer than the default 7, as the rule that rejects IPv6 is not generated.
         EXPECT_EQ(c["route"]["rules"].size(), 6u);
         EXPECT_FALSE(c["dns"].contains("strategy"));
         EXPECT_EQ(c["route"]["default_domain_resolver"], "velmora-local");
         EXPECT_EQ(c["dns"]["rules"][0]["domain"], Json({"a.example", "b.example"}));
         EXPECT_EQ(c["dns"]["rules"][1]["domain_suffix"], Json({"cn", "example.cn"}));
       }},
      {"remote google", remote,
       [](const Json& c) {
         ASSERT_EQ(c["dns"]["servers"].size(), 2u);
         EXPECT_EQ(c["dns"]["servers"][1]["server"], "8.8.8.8");
         // The remote server is reached through the profile's route.final, and in this mode it
         // also replaces the local server as the DNS "final".
         EXPECT_EQ(c["dns"]["servers"][1]["detour"], "select");
         EXPECT_EQ(c["dns"]["servers"][1]["tag"], "velmora-remote");
         EXPECT_EQ(c["dns"]["final"], "velmora-remote");
         EXPECT_EQ(c["dns"]["rules"].size(), 4u) << "no fake-address rules";
       }},
      {"stack, excludes, dnspod, unknown dns mode", other,
       [](const Json& c) {
         const Json& inbound = c["inbounds"].back();
         EXPECT_EQ(inbound["stack"], "gvisor");
         EXPECT_EQ(inbound["route_exclude_address"], Json({"10.0.0.0/8"}));
         EXPECT_EQ(c["dns"]["servers"][0]["server"], "120.53.53.53");
         EXPECT_EQ(c["dns"]["servers"][1]["type"], "fakeip");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = profile();
    ASSERT_TRUE(build_tun_config(config, true, c.tun));
    c.check(config);
  }
}

TEST(TunConfig, RebuildIsStableAndLeavingTunStripsWhatWasGenerated) {
  Json once = profile();
  ASSERT_TRUE(build_tun_config(once, true, TunSettings{}));
  Json twice = once;
  ASSERT_TRUE(build_tun_config(twice, true, TunSettings{}));
  // Whole documents are compared, so a part that was doubled or moved by the second build shows up
  // wherever it is.
  EXPECT_EQ(twice, once);

  Json user_rules = once;
  // Two near misses for keep_user_route_rule: this one has a generated action but names the
  // inbound as a string, the next has the array but a plain route action without the stun
  // protocol.
  user_rules["route"]["rules"].push_back({{"inbound", "tun-in"}, {"action", "sniff"}});
  user_rules["route"]["rules"].push_back(tun_in({{"action", "route"}, {"outbound", "direct"}}));
  ASSERT_TRUE(build_tun_config(user_rules, false, TunSettings{}));
  EXPECT_EQ(user_rules["inbounds"].size(), 1u);
  EXPECT_FALSE(user_rules.contains("dns"));
  EXPECT_FALSE(user_rules["route"].contains("default_domain_resolver"));
  // Unlike the resolver and the DNS section, this member stays after TUN mode is left.
  EXPECT_EQ(user_rules["route"]["auto_detect_interface"], true);
  EXPECT_EQ(user_rules["route"]["rules"].size(), 4u) << "the two user rules that only look generated survive";

  Json own_dns = profile();
  // A DNS section the builder did not write has to come through a build outside TUN mode
  // unchanged.
  own_dns["dns"] = Json{{"final", "mine"}};
  ASSERT_TRUE(build_tun_config(own_dns, false, TunSettings{}));
  EXPECT_EQ(own_dns["dns"], Json({{"final", "mine"}}));
}

TEST(TunConfig, Refusals) {
  Json no_inbounds = Json{{"route", {{"final", "x"}}}};
  EXPECT_EQ(build_tun_config(no_inbounds, false, TunSettings{}).error().key, "native.configNoInbounds");
  // An empty array is enough to pass the inbounds check, so the build gets as far as the missing
  // route.final.
  Json no_route = Json{{"inbounds", Json::array()}};
  EXPECT_EQ(build_tun_config(no_route, true, TunSettings{}).error().key, "native.tunNoFinalOutbound");
  // The refusal comes after the document has been changed, which is why a caller must not go on
  // using it after an error.
  EXPECT_EQ(no_route["route"]["auto_detect_interface"], true);
  TunSettings bad;
  bad.mtu = 100;
  Json config = profile();
  EXPECT_EQ(build_tun_config(config, true, bad).error().key, "settings.tunMtuInvalid");
}

}  // namespace
}  // namespace qm
