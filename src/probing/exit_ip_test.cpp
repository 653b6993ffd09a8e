/*
 * Feeds literal text to the address and answer parsers and compares the reports or error keys,
 * with no server involved. Tables hold the accepted and refused forms, and the `geo` helper wraps
 * extra members in an otherwise valid answer so that one detail at a time can be tested. The clock
 * can't be controlled, so its text is checked by shape only and removed before whole reports are
 * compared.
 */
#include "probing/exit_ip.h"

#include <gtest/gtest.h>

#include <regex>

namespace qm::probing {
namespace {

TEST(ExitIp, CanonicalAddresses) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"010.0.0.1", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // the deprecated compatible form is plain hex
      {"fe80::1%eth0", std::nullopt},
      {"[::1]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(canonical_ip(text), canonical) << text;
}

TEST(ExitIp, TraceAnswers) {
  struct Case {
    std::string text;
    std::string key;  // empty: parsed
    std::string ip;
    std::string country;
  };
  // The optional country never decides the result: XX1 and de leave it empty, while a bad or
  // missing address fails the whole answer. The space before "ip=" shows that lines are not
  // trimmed.
  const Case cases[] = {
      {"fl=1\r\nip=2001:DB8:0:0:0:0:0:1\r\nloc=DE\r\n", "", "2001:db8::1", "DE"},
      {"ip=203.0.113.5\nloc=XX1\n", "", "203.0.113.5", ""},
      {"ip=203.0.113.5\nloc=de\n", "", "203.0.113.5", ""},
      {"ip=203.0.113.5\n", "", "203.0.113.5", ""},
      {"ip=203.0.113.5\nloc=FR\nloc=DE", "", "203.0.113.5", "FR"},
      {"loc=DE\nip=203.0.113.5", "", "203.0.113.5", "DE"},
      {"ip=203.0.113.5\nloc=DE\r", "", "203.0.113.5", ""},  // the last line keeps its CR
      {"ip=010.0.0.1\n", "native.exitIpInvalid", "", ""},
      {" ip=203.0.113.5\n", "native.exitIpMissing", "", ""},
      {"", "native.exitIpMissing", "", ""},
  };
  for (const Case& c : cases) {
    auto report = parse_exit_ip(c.text, true);
    // Refused cases end here, because a failed result has no report to read.
    if (!c.key.empty()) {
      ASSERT_FALSE(report) << c.text;
      EXPECT_EQ(report.error().key, c.key) << c.text;
      continue;
    }
    ASSERT_TRUE(report) << c.text;
    EXPECT_EQ(report->ip, c.ip);
    EXPECT_EQ(report->country, c.country) << c.text;
    EXPECT_TRUE(report->via_proxy);
    EXPECT_EQ(report->source, "Cloudflare");
    EXPECT_FALSE(report->geo);
  }
}

TEST(ExitIp, CheckedAtIsRfc3339InUtc) {
  // The fraction is optional, as a reading on a whole second has none. Other lengths, such as one
  // digit, must not match.
  std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  for (int i = 0; i < 20; ++i) {
    std::string now = rfc3339_utc_now();
    EXPECT_TRUE(std::regex_match(now, form)) << now;
  }
}

// `members` goes straight after the country, so it has to start with a comma unless it is empty.
std::string geo(const std::string& members) {
  return R"({"success":true,"ip":"203.0.113.5","country_code":"DE")" + members + "}";
}

TEST(ExitIp, GeoAnswers) {
  auto full = parse_geo_info(
      R"({"success":true,"ip":"203.0.113.5","country_code":"DE","region":"Berlin","city":"Berlin",)"
      R"("latitude":52.52,"longitude":13.405,"connection":{"asn":3320,"isp":"Test ISP","org":"Test Org"},)"
      R"("timezone":{"id":"Europe/Berlin"}})",
      false);
  ASSERT_TRUE(full) << full.error().describe();
  Json json = full->to_json();
  // The time differs in each run and would break the exact comparison.
  json.erase("checkedAt");
  EXPECT_EQ(dump_json(json),
            R"({"country":"DE","geo":{"asn":3320,"city":"Berlin","isp":"Test ISP","latitude":52.52,)"
            R"("longitude":13.405,"organization":"Test Org","region":"Berlin","timezone":"Europe/Berlin"},)"
            R"("ip":"203.0.113.5","source":"IPWHOIS","viaProxy":false})");

  struct Case {
    std::string body;
    std::string key;
  };
  // The rows follow the parser's order of checks: syntax and nesting, then "success", then the
  // address. The 40 nested arrays are valid JSON but exceed the depth limit of 16.
  const Case refused[] = {
      {"not json", "native.geoDataInvalid"},
      {R"({"success":true} x)", "native.geoDataInvalid"},
      {std::string(40, '[') + std::string(40, ']'), "native.geoDataInvalid"},  // nesting bounded
      {R"({"success":false,"ip":"1.2.3.4"})", "native.geoUnavailable"},
      {R"({"success":"true","ip":"1.2.3.4"})", "native.geoUnavailable"},
      {R"({"ip":"1.2.3.4"})", "native.geoUnavailable"},
      {R"({"success":true})", "native.exitIpMissing"},
      {R"({"success":true,"ip":5})", "native.exitIpMissing"},
      {R"({"success":true,"ip":"1.2.3.04"})", "native.exitIpInvalid"},
  };
  for (const Case& c : refused) {
    auto report = parse_geo_info(c.body, false);
    ASSERT_FALSE(report) << c.body;
    EXPECT_EQ(report.error().key, c.key) << c.body;
  }
}

TEST(ExitIp, GeoDetailsAreClampedOneByOne) {
  // Also checks that a bad detail leaves the report itself standing: each call expects the parse
  // to succeed before it looks at the detail.
  auto detail = [](const std::string& members) {
    auto report = parse_geo_info(geo(members), true);
    EXPECT_TRUE(report) << members;
    // Avoids dereferencing a failed result. The empty details could satisfy an EXPECT_FALSE below,
    // but the failure is already recorded by then.
    return report ? *report->geo : GeoDetails{};
  };
  EXPECT_FALSE(detail(R"(,"connection":{"asn":-1})").asn);
  EXPECT_FALSE(detail(R"(,"connection":{"asn":1.5})").asn);
  // One above the largest 32-bit value; the largest itself is accepted two lines down.
  EXPECT_FALSE(detail(R"(,"connection":{"asn":4294967296})").asn);
  EXPECT_FALSE(detail(R"(,"connection":{"asn":"3320"})").asn);
  EXPECT_EQ(detail(R"(,"connection":{"asn":4294967295})").asn, 4294967295u);
  EXPECT_FALSE(detail(R"(,"latitude":91)").latitude);
  EXPECT_FALSE(detail(R"(,"latitude":"52.5")").latitude);
  // Both limits are inclusive, here at the lower end and for the longitude at the upper.
  EXPECT_EQ(detail(R"(,"latitude":-90)").latitude, -90.0);
  EXPECT_FALSE(detail(R"(,"longitude":180.5)").longitude);
  EXPECT_EQ(detail(R"(,"longitude":180)").longitude, 180.0);
  EXPECT_EQ(detail(R"(,"connection":{"isp":")" + std::string(200, 'i') + R"("})").isp, std::string(160, 'i'));
  // 160 characters, not bytes: a two-byte letter counts once.
  std::string umlauts;
  // Makes 170 letters in 340 bytes. The limit of 160 characters keeps 320 bytes; a limit in bytes
  // would keep only 80 letters.
  for (int i = 0; i < 170; ++i) umlauts += "\xC3\xBC";
  EXPECT_EQ(detail(R"(,"city":")" + umlauts + R"(")").city, umlauts.substr(0, 320));
  EXPECT_EQ(detail(R"(,"timezone":"Europe/Berlin")").timezone, "");

  // A wrong country is cleared without an error, whether the case or the length is at fault. "DEU"
  // is not cut down to "DE".
  auto lower = parse_geo_info(R"({"success":true,"ip":"1.2.3.4","country_code":"de"})", false);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->country, "");
  auto three = parse_geo_info(R"({"success":true,"ip":"1.2.3.4","country_code":"DEU"})", false);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->country, "");
}

}  // namespace
}  // namespace qm::probing
