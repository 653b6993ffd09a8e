/*
 * Feeds JSON text to parse_core_config and read_core_document and checks the configuration, the
 * rewritten document or the error that comes back. The tests cover a full client configuration,
 * member names in mixed letter case, the defaults for absent members and a table of refused
 * inputs. Each test builds its own input, so they can run alone and in any order.
 */
#include "config.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(ConfigTest, ReadsWhatTheClientWrites) {
  auto config = parse_core_config(
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s"}},)"
      R"("inbounds":[{"listen":"127.0.0.1","listen_port":2080,"tag":"mixed-in","type":"mixed"},)"
      R"({"type":"tun","tag":"tun-in"}],"log":{"level":"warn","timestamp":false},)"
      R"("outbounds":[{"outbounds":["n1","direct"],"tag":"select","type":"selector","default":"direct"},)"
      R"({"tag":"direct","type":"direct"},{"server":"127.0.0.1","server_port":1,"tag":"n1","type":"vless",)"
      R"("fake_delay_ms":5,"fake_rate_bps":100,"fake_refuse":true},)"
      R"({"interval":"1m30s","outbounds":["n1"],"tag":"__velmora_auto__","type":"urltest"}],)"
      R"("route":{"find_process":true,"final":"select","rules":[{"action":"sniff"},)"
      R"({"action":"hijack-dns","protocol":"dns"},{"inbound":["quenmoor-app-block"],"action":"reject",)"
      R"("process_path_regex":["(?i)(?:^|[\\/])Chrome\\.EXE$","^$"]}]}})");
  ASSERT_TRUE(config) << config.error().describe();
  ASSERT_EQ(config->inbounds.size(), 1u);
  EXPECT_EQ(config->inbounds[0].port, 2080);
  EXPECT_EQ(config->warnings.size(), 1u) << "the TUN inbound is named as ignored";
  EXPECT_EQ(config->final_tag, "select");
  EXPECT_TRUE(config->find_process);
  EXPECT_EQ(config->controller->secret, "s");
  EXPECT_EQ(config->log.level, Severity::kWarn);
  EXPECT_FALSE(config->log.timestamp);
  // Outbounds keep their order in the text: select, direct, n1, then the urltest group at index 3.
  const Outbound& n1 = config->outbounds[2];
  EXPECT_EQ(n1.kind, OutboundKind::kProxy);
  EXPECT_EQ(n1.knobs.delay_ms, 5u);
  EXPECT_EQ(n1.knobs.rate_bps, 100u);
  EXPECT_TRUE(n1.knobs.refuse);
  // "1m30s" is 60 + 30 seconds.
  EXPECT_EQ(config->outbounds[3].interval, std::chrono::seconds(90));
  ASSERT_EQ(config->rules.size(), 3u);
  // parse_matchers has no branch for "protocol", so the rule is flagged but stays in the list,
  // which is why three rules are counted above.
  EXPECT_TRUE(config->rules[1].unsupported) << "a protocol matcher cannot be evaluated";
  EXPECT_EQ(config->rules[2].action, RuleAction::kReject);
}

// The real core's decoder takes an option's name in any letter case, and of
// two spellings the later one, an object filling the earlier one further.
TEST(ConfigTest, ReadsNamesInAnyLetterCaseAsTheCoreDoes) {
  auto config = parse_core_config(
      R"({"Inbounds":[{"Type":"mixed","LISTEN":"0.0.0.0","Listen_Port":2081}],)"
      R"("Experimental":{"Clash_API":{"External_Controller":"0.0.0.0:9090"}},)"
      R"("log":{"level":"warn"},"Log":{"timestamp":false},)"
      R"("outbounds":[{"Type":"direct","TAG":"d"}],"Route":{"Final":"d"}})");
  ASSERT_TRUE(config) << config.error().describe();
  ASSERT_EQ(config->inbounds.size(), 1u);
  EXPECT_EQ(config->inbounds[0].listen, "0.0.0.0");
  EXPECT_EQ(config->inbounds[0].port, 2081);
  ASSERT_TRUE(config->controller);
  EXPECT_EQ(config->controller->listen, "0.0.0.0:9090");
  EXPECT_EQ(config->final_tag, "d");
  // The two spellings of "log" are merged: the level comes from the first object and the timestamp
  // from the second.
  EXPECT_EQ(config->log.level, Severity::kWarn);
  EXPECT_FALSE(config->log.timestamp);

  // The text's own order decides, not the order of the names.
  auto later = read_core_document(R"({"route":{"final":"a"},"Route":{"final":"b"},"ROUTE":{"FINAL":"c"}})");
  ASSERT_TRUE(later);
  // The three spellings collapse into "route" and the last in the text gives "c". Sorted by bytes,
  // "ROUTE" would come first and "route" last, which would leave "a".
  EXPECT_EQ(dump_json(*later), R"({"route":{"final":"c"}})");
  auto earlier = read_core_document(R"({"ROUTE":{"final":"c"},"route":{"final":"a"}})");
  ASSERT_TRUE(earlier);
  // Here the lower-case spelling stands last and wins, so capitals have no precedence of their
  // own.
  EXPECT_EQ(dump_json(*earlier), R"({"route":{"final":"a"}})");
  // KELVIN SIGN is "k"; header names stay as written.
  auto kelvin = read_core_document("{\"outbounds\":[{\"type\":\"http\",\"headers\":{\"Host\":\"a\"},"
                                   "\"\xE2\x84\xAA" "eepalive\":true}]}");
  ASSERT_TRUE(kelvin);
  // The literal above is split after \xAA because the "e" that follows would be read as a further
  // hex digit. The dump lists members in sorted order, and "Host" keeps its capital.
  EXPECT_EQ(dump_json(*kelvin), R"({"outbounds":[{"headers":{"Host":"a"},"keepalive":true,"type":"http"}]})");
}

TEST(ConfigTest, FinalDefaultsToTheFirstOutboundAndDirectIsImplied) {
  auto empty = parse_core_config("{}");
  ASSERT_TRUE(empty);
  // With no outbounds given a "direct" one is supplied, which parse_route needs when it takes the
  // tag of the first.
  EXPECT_EQ(empty->final_tag, "direct");
  auto first = parse_core_config(R"({"outbounds":[{"type":"block","tag":"b"},{"type":"direct","tag":"d"}]})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->final_tag, "b");
}

TEST(ConfigTest, RefusalsNameTheMemberAtFault) {
  struct Case {
    const char* text;
    // Text that must occur in the error detail, such as a member's path or part of the message.
    const char* names;
  };
  // An input should have just one fault, or the refusal may come from another check than the one
  // meant. The "(" case names "direct", which is implied when no outbounds are given, so the
  // unknown-outbound check passes and the expression is reached.
  for (
      const Case& c : {
          Case{R"({"inbounds":[{"type":"mixed","listen_port":0}]})", "listen_port"},
          Case{
              R"({"inbounds":[{"type":"mixed","tag":"a","listen_port":1},{"type":"mixed","tag":"a","listen_port":2}]})",
              "duplicate"},
          Case{R"({"outbounds":[{"type":"selector","tag":"s","outbounds":[]}]})", "members"},
          Case{R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["s"]}]})", "loop"},
          Case{
              R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["d"],"default":"x"},{"type":"direct","tag":"d"}]})",
              "default"},
          Case{R"({"outbounds":[{"type":"http","tag":"h","server":"127.0.0.1"}]})", "server_port"},
          Case{
              R"({"outbounds":[{"type":"urltest","tag":"u","outbounds":["d"],"interval":"5 minutes"},{"type":"direct","tag":"d"}]})",
              "duration"},
          Case{R"({"route":{"rules":[{"process_path_regex":["("],"outbound":"direct"}]}})", "regular expression"},
          Case{R"({"experimental":{"clash_api":{"external_controller":"nowhere"}}})", "external_controller"},
          Case{R"({"route":{"rule_set":[{"tag":"a","type":"local"}]}})", "path"},
          Case{R"({"route":{"rule_set":[{"tag":"a","type":"inline","rules":[{"ip_cidr":["1.2.3.0/33"]}]}]}})",
               "route.rule_set[0].rules[0].ip_cidr: bad address range"},
          Case{R"({"route":{"rule_set":[{"tag":"a","type":"inline","rules":[{"ip_cidr":"1.2.3.x"}]}]}})", "ip_cidr"},
          Case{R"({"route":{"rule_set":[{"tag":"a","type":"inline","rules":[{"domain_regex":["(a"]}]}]}})",
               "domain_regex: bad regular expression"},
          Case{R"({"route":{"rules":[{"rule_set":"a","rule_set_ip_cidr_match_source":1,"outbound":"direct"}],)"
               R"("rule_set":[{"tag":"a","type":"inline","rules":[]}]}})",
               "match_source: expected a boolean"},
      }) {
    auto config = parse_core_config(c.text);
    // Ends the whole test at the first input that is wrongly accepted, because error() is read
    // next.
    ASSERT_FALSE(config) << c.text;
    EXPECT_NE(config.error().detail.find(c.names), std::string::npos) << config.error().detail;
  }
}

}  // namespace
}  // namespace qm::core
