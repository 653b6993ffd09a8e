/*
 * Follows the network settings from JSON text through validation and the file to the two commands.
 * Parsing checks shape and types, validation checks ranges, and reading a file does both and
 * decides whether IPv6 stays on. Saving adds the conditions of a running core: its lock, the
 * connection state, a free port and the release of the kill switch guard. The save tests share a
 * fixture with a temporary file, a fresh core and a release function that counts its calls, so
 * they can check that file, memory and guard change together or not at all.
 */
#include "network_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "core.h"
#include "host/invoke.h"
#include "host/state_store.h"
#include "testing/connection_fixture.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// One object member without outer braces, to be pasted into a document. It gives all eleven tun
// members, and the stack, MTU, strict route and DNS values differ from the defaults, so a member
// lost on the way would show.
constexpr const char* kFullTun =
    R"("tun":{"stack":"gvisor","mtu":1400,"strictRoute":false,"ipv6":true,"ipv6Chosen":true,"autoRedirect":false,)"
    R"("routeExclude":["10.0.0.0/8"],"killSwitch":true,"dnsMode":"real","dnsRemote":"google","dnsDomestic":"ali"})";

std::string outcome(const Result<NetworkSettings>& r) { return r ? "ok" : r.error().key; }

// Covers shape and type alone. Port 1 is accepted here although saving would refuse it, because
// the range is checked later.
TEST(NetworkSettingsJson, DecodesStrictlyInBothForms) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // Numbers must be written as integers: 2080.0 and 2e3 are refused although their values are
  // whole, and 65536 no longer fits a port. The array form goes by position, and only trailing
  // members may be left out. A tun array therefore needs at least seven entries, since the route
  // list is the seventh, and takes at most eleven.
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
  Result<NetworkSettings> full =
      parse_network_settings(R"({"allowLan":true,"proxyPort":7890,)" + std::string(kFullTun) + "}");
  ASSERT_TRUE(full);
  std::string text = network_settings_text(*full);
  // The input had allowLan first, so this exact text shows that the order comes from the writer
  // and not from what was read.
  EXPECT_EQ(text, R"({"proxyPort":7890,"allowLan":true,"tun":{"stack":"gvisor","mtu":1400,"strictRoute":false,)"
                  R"("ipv6":true,"ipv6Chosen":true,"autoRedirect":false,"routeExclude":["10.0.0.0/8"],)"
                  R"("killSwitch":true,"dnsMode":"real","dnsRemote":"google","dnsDomestic":"ali"}})");
  // Reading the written text back must give an equal record, or settings would change with each
  // save.
  EXPECT_EQ(parse_network_settings(text).value(), *full);
  // The array form names the same record.
  Result<NetworkSettings> short_form = parse_network_settings("[2080,false]");
  ASSERT_TRUE(short_form);
  // The left-out tun entry is filled with the same defaults that a fresh record has.
  EXPECT_EQ(*short_form, NetworkSettings{});
}

TEST(ValidateTunSettings, ChecksStackMtuAndExclusions) {
  struct Case {
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(TunSettings&);
    const char* expected;
  };
  // Rows change the defaults just enough to cross one limit: MTU 1280 to 9000 and at most 64
  // exclusions. An exclusion needs a prefix length in plain digits that fits its address family,
  // with no sign, padding or spaces. Repeated entries are allowed, as the row with 64 equal ones
  // shows.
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
         // A valid first entry must not hide the bad one behind it, here an address without a
         // prefix length.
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
         // Both fields are wrong, and the expected key shows that the stack is judged before the
         // MTU.
         t.mtu = 1;
         t.stack = "x";
       },
       "settings.tunStackInvalid"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Fresh defaults for each row, so that one change cannot leak into the next.
    TunSettings tun = default_tun_settings();
    cases[i].change(tun);
    Status s = validate_tun_settings(tun);
    EXPECT_EQ(s ? std::string("ok") : s.error().key, cases[i].expected) << "case " << i;
  }
}

TEST(ReadNetworkSettings, TheFileDecidesOrTheDefaultsStay) {
  test::TempDir dir;
  fs::path file = dir / "network-settings.json";

  // A missing file is the normal first start, so it gives the defaults and no error.
  Result<NetworkSettings> missing = read_network_settings(file);
  ASSERT_TRUE(missing);
  NetworkSettings defaults;
  EXPECT_EQ(*missing, defaults);
  EXPECT_EQ(defaults.proxy_port, 2080);
  EXPECT_EQ(defaults.tun.stack, "sing-tun");
  EXPECT_EQ(defaults.tun.mtu, 1500u);
  EXPECT_TRUE(defaults.tun.strict_route);
  // Joins "fakeip", "cloudflare" and "local" to check three defaults in one comparison.
  EXPECT_EQ(defaults.tun.dns_mode + defaults.tun.dns_remote + defaults.tun.dns_domestic, "fakeipcloudflarelocal");

  struct Case {
    std::string text;
    std::string expected;
  };
  // Left open at the end, so that a row can either close both objects or first add ipv6Chosen.
  const std::string tun_v6 =
      R"("tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":true,"autoRedirect":false,"routeExclude":[])";
  // Reading applies the range checks as well: port 1023 is refused, 1024 passes. The last three
  // rows share ipv6 true and differ in ipv6Chosen. Without a true there, IPv6 is read as off, so a
  // stored value counts only if it is marked as chosen.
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
    // Rows about IPv6 report the switch as it was read; other rows report the error key or "ok".
    std::string got = !read                            ? read.error().key
                      : c.expected.starts_with("ipv6") ? (read->tun.ipv6 ? "ipv6 on" : "ipv6 off")
                                                       : "ok";
    EXPECT_EQ(got, c.expected) << c.text;
  }

  // A directory under the file's name exists but cannot be read as a file, which must not be
  // mistaken for a missing one.
  fs::create_directory(dir / "as-dir");
  Result<NetworkSettings> unreadable = read_network_settings(dir / "as-dir");
  ASSERT_FALSE(unreadable);
  // The key is itself JSON holding a message key and its values. Only the start is compared, since
  // the error text comes from the system.
  EXPECT_TRUE(unreadable.error().key.starts_with(R"({"key":"native.networkSettingsReadFailed","values":{"error":)"))
      << unreadable.error().key;
}

using test::HeldLock;
using test::Listener;

// Member order matters: file is built from dir, and release writes to the fields above it.
struct SaveFixture : ::testing::Test {
  test::TempDir dir;
  fs::path file = dir / "data" / "network-settings.json";
  std::shared_ptr<CoreLock> core = make_initial_core();
  int releases = 0;
  Status release_result;
  // Stands in for the real guard release: counts its calls and answers whatever the test has put
  // in release_result.
  TunGuardRelease release = [this](Core&) {
    ++releases;
    return release_result;
  };

  // Saving checks that the port can be used, so a fixed number could fail on a machine where
  // something already listens there.
  NetworkSettings free_port_settings() {
    NetworkSettings s;
    s.proxy_port = test::free_port();
    return s;
  }
  Result<NetworkSettings> save(const NetworkSettings& s) { return save_network_settings_body(*core, s, file, release); }
};

TEST_F(SaveFixture, StoresAndAppliesWithTheIpv6ChoiceMade) {
  NetworkSettings wanted = free_port_settings();
  wanted.tun.ipv6 = true;
  // IPv6 is on but not marked as chosen. Saving has to set the mark, or the next read of the file
  // would switch IPv6 off again.
  wanted.tun.ipv6_chosen = false;
  Result<NetworkSettings> saved = save(wanted);
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_TRUE(saved->tun.ipv6_chosen);
  EXPECT_TRUE(saved->tun.ipv6);
  // The returned settings, the core's copy and the file must agree. The lock taken here is let go
  // at the end of the statement.
  EXPECT_EQ(core->lock()->network, *saved);
  EXPECT_EQ(read_network_settings(file).value(), *saved);
  // Readable and writable by the owner alone.
  EXPECT_EQ(test::mode_of(file), 0600u);
  std::vector<std::string> lines = core->lock()->logs->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(R"({"key":"log.networkSettingsSaved","values":{"address":"127.0.0.1","port":)" +
                                     std::to_string(wanted.proxy_port) + "}}"));
}

TEST_F(SaveFixture, RefusalsLeaveFileAndMemoryAsTheyWere) {
  // Keeps its port occupied for the whole test, which makes the "port taken" row fail.
  Listener busy;
  NetworkSettings taken;
  taken.proxy_port = busy.port();
  struct Case {
    const char* name;
    ConnectionState state;
    NetworkSettings settings;
    std::string expected;
  };
  NetworkSettings low;
  low.proxy_port = 1023;
  NetworkSettings bad_mtu = free_port_settings();
  bad_mtu.tun.mtu = 100;
  // The first two rows carry settings that would otherwise be accepted, so the connection state
  // alone refuses them. The last row runs in the failed state and still gets as far as the MTU
  // check.
  const Case cases[] = {
      {"connected", ConnectionState::kConnected, free_port_settings(), "native.disconnectToChangeNetwork"},
      {"reconnecting", ConnectionState::kReconnecting, free_port_settings(), "native.disconnectToChangeNetwork"},
      {"port taken", ConnectionState::kIdle, taken,
       R"({"key":"native.proxyPortUnavailable","values":{"port":)" + std::to_string(busy.port()) + "}}"},
      {"low port", ConnectionState::kIdle, low, "settings.portInvalid"},
      {"bad mtu", ConnectionState::kFailed, bad_mtu, "settings.tunMtuInvalid"},
  };
  for (const Case& c : cases) {
    // The lock lasts for this statement only; held any longer, it would make the save below answer
    // that the connection is busy.
    core->lock()->state = c.state;
    Result<NetworkSettings> saved = save(c.settings);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().key, c.expected) << c.name;
    // No row may leave a file behind, so the check also holds across rows: the first save that
    // writes is the one after the loop.
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(core->lock()->network, NetworkSettings{}) << c.name;
  }
  core->lock()->state = ConnectionState::kFailed;
  EXPECT_TRUE(save(free_port_settings())) << "a failed connection may change its settings";
}

TEST_F(SaveFixture, AConnectHoldingTheLockGetsBusyAtOnce) {
  // Holds the core's lock to the end of the test. Both calls must give up at once instead of
  // waiting, as waiting here would never end.
  HeldLock held(*core);
  Result<NetworkSettings> saved = save(free_port_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().key, "native.connectionBusy");
  EXPECT_EQ(load_network_settings_body(*core).error().key, "native.connectionBusy");
}

TEST_F(SaveFixture, TurningTheKillSwitchOffReleasesTheGuardBeforeAnythingIsWritten) {
  NetworkSettings on = free_port_settings();
  on.tun.kill_switch = true;
  ASSERT_TRUE(save(on));
  EXPECT_EQ(releases, 0) << "turning it on leaves the guard alone";
  std::string stored = test::read_file(file);

  // The MTU changes along with the switch, so a write that came too early would show in the file.
  NetworkSettings off = on;
  off.tun.kill_switch = false;
  off.tun.mtu = 1400;
  // A failing release must stop the save before the file or the core's copy changes. Otherwise the
  // settings would say the switch is off while the guard still stands.
  release_result = fail("native.tunServiceUnavailable");
  Result<NetworkSettings> refused = save(off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "native.tunServiceUnavailable");
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(test::read_file(file), stored);
  EXPECT_TRUE(core->lock()->network.tun.kill_switch);

  release_result = {};
  ASSERT_TRUE(save(off));
  // The second save calls the release again: a failed attempt does not count as done.
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(core->lock()->network.tun.kill_switch);
  EXPECT_EQ(read_network_settings(file)->tun.mtu, 1400u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

using ::qm::test::ScopedDataDir;

TEST(NetworkSettingsCommands, SaveThenLoadThroughTheArgumentObject) {
  test::TempDir dir;
  // The commands take no path, so the data directory is redirected for the length of the test.
  ScopedDataDir scoped(dir.path());
  std::shared_ptr<CoreLock> core = make_initial_core();
  auto state = std::make_shared<host::StateStore>();
  // The commands find the core through this store, so it has to be registered before the first
  // call.
  state->manage<CoreLock>(core);

  // allowLan is missing, so decoding the argument fails before anything is saved. The error then
  // names the argument, the command and the expected type, and is no message key.
  host::Invoke malformed = test::command_call(state, "save_network_settings", {{"settings", {{"proxyPort", 2080}}}});
  Result<Json> refused = save_network_settings(malformed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().key.starts_with("invalid args `settings` for command `save_network_settings`: "))
      << refused.error().key;
  EXPECT_NE(refused.error().key.find("struct NetworkSettings"), std::string::npos) << refused.error().key;

  std::uint16_t port = test::free_port();
  // The array form is accepted as a command argument too, with the tun settings left to their
  // defaults.
  host::Invoke save = test::command_call(state, "save_network_settings", {{"settings", Json::array({port, true})}});
  Result<Json> saved = save_network_settings(save);
  ASSERT_TRUE(saved) << saved.error().key;
  EXPECT_EQ((*saved)["proxyPort"], port);
  // The argument said nothing about IPv6; the mark comes from saving.
  EXPECT_EQ((*saved)["tun"]["ipv6Chosen"], true);
  EXPECT_TRUE(std::filesystem::exists(dir / "network-settings.json"));

  host::Invoke load = test::command_call(state, "load_network_settings", Json::object());
  // Loading must answer exactly what the save returned, the filled-in members included.
  EXPECT_EQ(load_network_settings(load).value(), *saved);
}

}  // namespace
}  // namespace qm
