/*
 * Checks the settings code mainly through tables of inputs and expected outcomes, where an outcome
 * is ok or the text of the error. Decoding, writing, the TUN value rules and reading from disk are
 * covered in that order. The layers differ in strictness: port 1 decodes without error, but a file
 * holding port 1023 is refused. Only the last test touches the disk, in a temporary directory.
 */
#include "settings/network_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Every member except autoRedirect differs from its default, so a field lost in writing or reading
// shows up in a comparison.
constexpr const char* kFullTun =
    R"("tun":{"stack":"gvisor","mtu":1400,"strictRoute":false,"ipv6":true,"ipv6Chosen":true,"autoRedirect":false,)"
    R"("routeExclude":["10.0.0.0/8"],"killSwitch":true,"dnsMode":"real","dnsRemote":"google","dnsDomestic":"ali"})";

// The text of an error made from a bare key is the key itself, without the reader's detail, so the
// tables do not depend on the reader's wording.
std::string outcome(const Result<NetworkSettings>& r) { return r ? "ok" : r.error().text(); }

TEST(NetworkSettingsJson, DecodesStrictlyInBothForms) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // Form only, no value rules: port 1 with a well-formed tun is ok, while 65535 and 65536 mark the
  // edge of the 16-bit field. 2080.0 and 2e3 are whole numbers but not written as JSON integers.
  // In the arrays, a tun of seven elements reaches routeExclude, the last required field; six stop
  // short of it, eleven are complete and twelve are one too many.
  const Case cases[] = {
      {R"({"proxyPort":2080,"allowLan":false})", "ok"},
      {R"({"allowLan":true,"proxyPort":7890,)" + std::string(kFullTun) + "}", "ok"},
      {"{}", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":false,"extra":1})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":false,"proxyPort":2081})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":null})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":false,"tun":null})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":"2080","allowLan":false})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080.0,"allowLan":false})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2e3,"allowLan":false})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":-1,"allowLan":false})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":65535,"allowLan":false})", "ok"},
      {R"({"proxyPort":65536,"allowLan":false})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":0})", "native.networkSettingsInvalid"},
      {"\xEF\xBB\xBF{\"proxyPort\":2080,\"allowLan\":false}", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":false} x)", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":false} )", "ok"},
      {"[2080,false]", "ok"},
      {R"([2080,false,["mixed",1500,true,false,false,false,[]]])", "ok"},
      {"[2080]", "native.networkSettingsInvalid"},
      {R"([2080,false,null])", "native.networkSettingsInvalid"},
      {R"([2080,false,["mixed",1500,true,false,false,false,[],false,"a","b","c"],1])", "native.networkSettingsInvalid"},
      {R"([2080,false,["mixed",1500,true,false,false,false]])", "native.networkSettingsInvalid"},
      {R"([2080,false,["mixed",1500,true,false,false,false,[],false,"a","b","c","d"]])",
       "native.networkSettingsInvalid"},
      // Inside tun: the five members with defaults may go, the rest may not.
      {R"({"proxyPort":1,"allowLan":false,"tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":false,)"
       R"("autoRedirect":false,"routeExclude":[]}})",
       "ok"},
      {R"({"proxyPort":1,"allowLan":false,"tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":false,)"
       R"("routeExclude":[]}})",
       "native.networkSettingsInvalid"},
      {R"({"proxyPort":1,"allowLan":false,"tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":false,)"
       R"("autoRedirect":false,"routeExclude":[],"mystery":1}})",
       "native.networkSettingsInvalid"},
      {R"({"proxyPort":1,"allowLan":false,"tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":false,)"
       R"("autoRedirect":false,"routeExclude":[1]}})",
       "native.networkSettingsInvalid"},
      {R"({"proxyPort":1,"allowLan":false,"tun":{"stack":"mixed","mtu":-5,"strictRoute":true,"ipv6":false,)"
       R"("autoRedirect":false,"routeExclude":[]}})",
       "native.networkSettingsInvalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(parse_network_settings(c.text)), c.expected) << c.text;
}

TEST(NetworkSettingsJson, WritesEveryMemberInDeclarationOrderAndReadsItBack) {
  // allowLan comes first in this input, so the order in the expected text must come from the
  // record and not from what was read.
  Result<NetworkSettings> full =
      parse_network_settings(R"({"allowLan":true,"proxyPort":7890,)" + std::string(kFullTun) + "}");
  ASSERT_TRUE(full);
  std::string text = network_settings_text(*full);
  EXPECT_EQ(text, R"({"proxyPort":7890,"allowLan":true,"tun":{"stack":"gvisor","mtu":1400,"strictRoute":false,)"
                  R"("ipv6":true,"ipv6Chosen":true,"autoRedirect":false,"routeExclude":["10.0.0.0/8"],)"
                  R"("killSwitch":true,"dnsMode":"real","dnsRemote":"google","dnsDomestic":"ali"}})");
  EXPECT_EQ(parse_network_settings(text).value(), *full);
  // The array form names the same record.
  Result<NetworkSettings> short_form = parse_network_settings("[2080,false]");
  ASSERT_TRUE(short_form);
  // 2080 and false are the defaults themselves, and the absent tun keeps its own, so the whole
  // struct compares equal.
  EXPECT_EQ(*short_form, NetworkSettings{});
}

TEST(ValidateTunSettings, ChecksStackMtuAndExclusions) {
  struct Case {
    // Each row edits a fresh default struct, so rows do not affect one another; lambdas without
    // captures convert to this pointer type.
    void (*change)(TunSettings&);
    const char* expected;
  };
  // The stack name is matched with its case, the mtu bounds are inclusive, and 64 exclusions pass
  // where 65 fail although each entry is valid. Prefix lengths stop at 32 for IPv4 and 128 for
  // IPv6, and the sign, padding zeros and spaces tried here are refused.
  const Case cases[] = {
      {[](TunSettings&) {}, "ok"},
      {[](TunSettings& t) { t.stack = "System"; }, "settings.tunStackInvalid"},
      {[](TunSettings& t) { t.stack = "gvisor"; }, "ok"},
      {[](TunSettings& t) { t.mtu = 1279; }, "settings.tunMtuInvalid"},
      {[](TunSettings& t) { t.mtu = 1280; }, "ok"},
      {[](TunSettings& t) { t.mtu = 9000; }, "ok"},
      {[](TunSettings& t) { t.mtu = 9001; }, "settings.tunMtuInvalid"},
      {[](TunSettings& t) {
         t.route_exclude = {"10.0.0.0/8", "192.168.1.0/24", "fd00::/8"};
       },
       "ok"},
      {[](TunSettings& t) {
         // The first entry is valid, so the refusal shows that later entries are checked too; the
         // second has no prefix length.
         t.route_exclude = {"10.0.0.0/8", "10.0.0.0"};
       },
       "settings.tunExcludeInvalid"},
      {[](TunSettings& t) { t.route_exclude = {"10.0.0.0/33"}; }, "settings.tunExcludeInvalid"},
      {[](TunSettings& t) { t.route_exclude = {"fd00::/129"}; }, "settings.tunExcludeInvalid"},
      {[](TunSettings& t) { t.route_exclude = {"10.0.0.0/+8"}; }, "settings.tunExcludeInvalid"},
      {[](TunSettings& t) { t.route_exclude = {"10.0.0.0/0008"}; }, "settings.tunExcludeInvalid"},
      {[](TunSettings& t) { t.route_exclude = {" 10.0.0.0/8"}; }, "settings.tunExcludeInvalid"},
      {[](TunSettings& t) { t.route_exclude = {"10.0.0.0/8 "}; }, "settings.tunExcludeInvalid"},
      {[](TunSettings& t) { t.route_exclude.assign(64, "10.0.0.0/8"); }, "ok"},
      {[](TunSettings& t) { t.route_exclude.assign(65, "10.0.0.0/8"); }, "settings.tunExcludeInvalid"},
      {[](TunSettings& t) {
         // Both values are wrong; the stack key is expected because the stack is checked first.
         t.mtu = 1;
         t.stack = "x";
       },
       "settings.tunStackInvalid"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TunSettings tun;
    cases[i].change(tun);
    Status s = validate_tun_settings(tun);
    EXPECT_EQ(s ? std::string("ok") : s.error().text(), cases[i].expected) << "case " << i;
  }
}

TEST(ReadNetworkSettings, TheFileDecidesOrTheDefaultsStay) {
  test::TempDir dir;
  fs::path file = dir / "network-settings.json";

  // Nothing has been written there yet, so this is the missing-file case.
  Result<NetworkSettings> missing = read_network_settings(file);
  ASSERT_TRUE(missing);
  NetworkSettings defaults;
  EXPECT_EQ(*missing, defaults);
  EXPECT_EQ(defaults.proxy_port, 2080);
  EXPECT_EQ(defaults.tun.stack, "sing-tun");
  EXPECT_EQ(defaults.tun.mtu, 1500u);
  EXPECT_TRUE(defaults.tun.strict_route);
  EXPECT_EQ(defaults.tun.dns_mode + defaults.tun.dns_remote + defaults.tun.dns_domestic, "fakeipcloudflarelocal");

  struct Case {
    std::string text;
    std::string expected;
  };
  // Left without its closing brace so that rows can append ipv6Chosen; the two braces each row
  // adds then close tun and the outer object.
  const std::string tun_v6 =
      R"("tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":true,"autoRedirect":false,"routeExclude":[])";
  // 1023 and 1024 lie either side of the lowest port. The last three rows differ only in
  // ipv6Chosen: absent or false turns ipv6 off, true keeps it.
  const Case cases[] = {
      {"{}", "native.networkSettingsInvalid"},
      {R"({"proxyPort":1023,"allowLan":false})", "settings.portInvalid"},
      {R"({"proxyPort":1024,"allowLan":false})", "ok"},
      {R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"x","mtu":1500,"strictRoute":true,"ipv6":false,)"
       R"("autoRedirect":false,"routeExclude":[]}})",
       "settings.tunStackInvalid"},
      {R"({"proxyPort":2080,"allowLan":false,)" + tun_v6 + "}}", "ipv6 off"},
      {R"({"proxyPort":2080,"allowLan":false,)" + tun_v6 + R"(,"ipv6Chosen":false}})", "ipv6 off"},
      {R"({"proxyPort":2080,"allowLan":false,)" + tun_v6 + R"(,"ipv6Chosen":true}})", "ipv6 on"},
  };
  for (const Case& c : cases) {
    test::write_file(file, c.text);
    Result<NetworkSettings> read = read_network_settings(file);
    // For rows that expect an ipv6 outcome the flag itself is compared, because a plain ok would
    // hide whether ipv6 was forced off.
    std::string got = !read                            ? read.error().text()
                      : c.expected.starts_with("ipv6") ? (read->tun.ipv6 ? "ipv6 on" : "ipv6 off")
                                                       : "ok";
    EXPECT_EQ(got, c.expected) << c.text;
  }

  // A directory exists but is not a regular file, so the result is a read failure, not the
  // defaults for a missing file.
  fs::create_directory(dir / "as-dir");
  Result<NetworkSettings> unreadable = read_network_settings(dir / "as-dir");
  ASSERT_FALSE(unreadable);
  // Only the start is compared, as the error's own wording follows it.
  EXPECT_TRUE(unreadable.error().text().starts_with(R"({"key":"native.networkSettingsReadFailed","values":{"error":)"))
      << unreadable.error().text();
}

}  // namespace
}  // namespace qm
