#include "config_policy/member_names.h"

#include <gtest/gtest.h>

#include "config_policy/config_policy.h"

namespace qm {
namespace {

std::string folded_refusal(const Status& status) { return status ? std::string("passes") : status.error().text(); }

std::string folded_option_text(std::string_view key, std::string_view option) {
  return "{\"key\":\"" + std::string(key) + "\",\"values\":{\"option\":\"" + std::string(option) + "\"}}";
}

// KELVIN SIGN and LONG S, which the core's decoder folds to "k" and "s".
constexpr const char* kKelvinSign = "\xE2\x84\xAA";
constexpr const char* kLongSLetter = "\xC5\xBF";

TEST(FoldMemberName, FoldsAsTheCoresDecoderDoes) {
  EXPECT_EQ(fold_member_name("Listen_Port"), "listen_port");
  EXPECT_EQ(fold_member_name("EXECUTABLE_PATH"), "executable_path");
  EXPECT_EQ(fold_member_name(std::string("private_") + kKelvinSign + "ey_path"), "private_key_path");
  EXPECT_EQ(fold_member_name(std::string(kLongSLetter) + "ervices"), "services");
  // Dotless and dotted I are no ASCII letter's fold; other letters stay.
  EXPECT_EQ(fold_member_name("l\xC4\xB1sten"), "l\xC4\xB1sten");
  EXPECT_EQ(fold_member_name("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

// Each forbidden or refused option in the spellings a publisher could use:
// the core reads every one of them as the option itself.
TEST(RejectForbiddenOptions, RefusesAnOptionInAnyLetterCase) {
  struct Case {
    std::string document;
    std::string expected;
  };
  const std::string kelvin_key = std::string("private_") + kKelvinSign + "ey_path";
  const Case cases[] = {
      {R"({"outbounds":[{"type":"tor","Executable_Path":"/bin/sh"}]})",
       folded_option_text("native.tunConfigForbiddenOption", "Executable_Path")},
      {R"({"outbounds":[{"type":"tor","EXECUTABLE_PATH":"/bin/sh"}]})",
       folded_option_text("native.tunConfigForbiddenOption", "EXECUTABLE_PATH")},
      {R"({"endpoints":[{"type":"wireguard","Private_Key_Path":"/etc/shadow"}]})",
       folded_option_text("native.tunConfigForbiddenOption", "Private_Key_Path")},
      {R"({"endpoints":[{"type":"wireguard",")" + kelvin_key + R"(":"/etc/shadow"}]})",
       folded_option_text("native.tunConfigForbiddenOption", kelvin_key)},
      {R"({"outbounds":[{"type":"socks","Listen_Port":1080}]})",
       folded_option_text("native.configForbiddenListener", "Listen_Port")},
      {R"({"Outbounds":[{"type":"socks","LISTEN":"0.0.0.0"}]})",
       folded_option_text("native.configForbiddenListener", "LISTEN")},
      {R"({"outbounds":[{"type":"socks","tls":{"Certificate_Path":"/x"}}]})",
       folded_option_text("native.tunConfigForbiddenOption", "Certificate_Path")},
      {R"({"route":{"rule_set":[{"type":"local","Path":"/etc/x"}]}})",
       folded_option_text("native.tunConfigForbiddenOption", "rule_set")},
      {R"({"route":{"Rule_Set":[{"type":"local","path":"/etc/x"}]}})",
       folded_option_text("native.tunConfigForbiddenOption", "Rule_Set")},
      {R"({"route":{"rule_set":[{"Type":"local","Url":"https://x"}]}})",
       folded_option_text("native.tunConfigForbiddenOption", "rule_set")},
      {R"({"route":{"rule_set":[{"Type":"remote","URL":"https://x/a.srs"}]}})", "passes"},
      {R"({"dns":{"servers":[{"type":"local","Path":"/etc/hosts"}]}})",
       folded_option_text("native.tunConfigForbiddenOption", "Path")},
      {R"({"dns":{"servers":[{"Type":"https","Path":"/dns-query"}]}})", "passes"},
      {R"({"NTP":{"enabled":true,"Write_To_System":true}})",
       folded_option_text("native.configForbiddenSystemChange", "Write_To_System")},
      {R"({"Log":{"Output":"/tmp/x"}})", folded_option_text("native.tunConfigForbiddenOption", "Output")},
      {R"({"Experimental":{"Cache_File":{"Path":"/x"}}})",
       folded_option_text("native.tunConfigForbiddenOption", "Cache_File")},
      {std::string(R"({")") + kLongSLetter + R"(cript":"x"})",
       folded_option_text("native.tunConfigForbiddenOption", std::string(kLongSLetter) + "cript")},
      // Two members the core reads as one option: which one runs is the
      // core's choice, not the one the client checked.
      {R"({"log":{"level":"info"},"Log":{"level":"info"}})", folded_option_text("native.configAmbiguousMember", "log")},
      {R"({"outbounds":[{"type":"socks","tag":"a","Tag":"b"}]})", folded_option_text("native.configAmbiguousMember", "tag")},
      // Map entries are data the core keeps as written.
      {R"({"outbounds":[{"type":"http","headers":{"Host":"a","host":"b"}}]})", "passes"},
  };
  for (const Case& c : cases) {
    Result<Json> document = parse_json_strict(c.document);
    ASSERT_TRUE(document) << c.document;
    EXPECT_EQ(folded_refusal(reject_forbidden_options(*document)), c.expected) << c.document;
  }
}

TEST(FoldMemberNames, RenamesToTheCoresNamesAndRefusesTwoSpellingsOfOne) {
  Result<Json> document = parse_json_strict(
      R"({"Outbounds":[{"TYPE":"http","Tag":"a","Headers":{"X-Up":"1"}}],"Route":{"Final":"a"}})");
  ASSERT_TRUE(document);
  ASSERT_TRUE(fold_member_names(*document));
  EXPECT_EQ(dump_json(*document), R"({"outbounds":[{"headers":{"X-Up":"1"},"tag":"a","type":"http"}],"route":{"final":"a"}})");

  Result<Json> twice = parse_json_strict(R"({"route":{"final":"a","FINAL":"b"}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(folded_refusal(fold_member_names(*twice)), folded_option_text("native.configAmbiguousMember", "final"));
}

TEST(SanitizeTunConfig, OwnsTheLogAndControllerInAnyLetterCase) {
  Result<Json> document = parse_json_strict(std::string(R"({
    "Log":{"Output":"/tmp/core.log"},
    "Experimental":{"Clash_API":{"External_Controller":"127.0.0.1:9090","Secret":")") +
      std::string(40, 's') + R"("},"Cache_File":{"enabled":true,"path":"/x"}},
    "Inbounds":[{"Type":"mixed","Listen":"127.0.0.1","Listen_Port":2080}],
    "Outbounds":[{"Type":"direct","Tag":"direct"}]})");
  ASSERT_TRUE(document);
  Result<Json> sanitized = sanitize_tun_config(*document);
  ASSERT_TRUE(sanitized) << sanitized.error().text();
  EXPECT_EQ(dump_json((*sanitized)["log"]), R"({"level":"info","timestamp":false})");
  EXPECT_EQ(dump_json((*sanitized)["experimental"]),
            R"({"clash_api":{"external_controller":"127.0.0.1:9090","secret":")" + std::string(40, 's') + R"("}})");
  EXPECT_FALSE(sanitized->contains("Log"));
  EXPECT_FALSE(sanitized->contains("Experimental"));

  Result<Json> open = parse_json_strict(R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}},
    "Experimental":{"Clash_API":{"External_Controller":"0.0.0.0:9090"}},"inbounds":[],"outbounds":[]})");
  ASSERT_TRUE(open);
  Result<Json> refused = sanitize_tun_config(*open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), folded_option_text("native.configAmbiguousMember", "experimental"));
}

}  // namespace
}  // namespace qm
