#include "config_policy/config_policy.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

std::string option_text(std::string_view key, std::string_view option) {
  return "{\"key\":\"" + std::string(key) + "\",\"values\":{\"option\":\"" + std::string(option) + "\"}}";
}

std::string forbidden(std::string_view option) { return option_text("native.tunConfigForbiddenOption", option); }

// The text form of the policy's device-option error, as pages get it.
std::string device_text(std::string_view option) { return config_policy_error(option).text(); }

std::string refusal(const Status& status) { return status ? std::string("passes") : status.error().text(); }

// `value` wrapped in `levels` arrays, so the innermost value sits at depth `levels`.
Json nested(std::size_t levels, Json value) {
  for (std::size_t i = 0; i < levels; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(RejectForbiddenOptions, NamesAreJudgedWhereverTheyStand) {
  struct Case {
    const char* document;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"route":{"rules":[{"process_path":["/usr/bin/x"]}]}})", "passes"},
      {R"({"route":{"rules":[{"process_path_regex":["x"]}]}})", "passes"},
      {R"({"a":{"config_path":"x"}})", forbidden("config_path")},
      {R"({"log":{"log_file":"x"}})", forbidden("log_file")},
      {R"({"x":[{"some_files":[]}]})", forbidden("some_files")},
      {R"({"data_directory":"/"})", forbidden("data_directory")},
      {R"({"geo_paths":[]})", forbidden("geo_paths")},
      {R"({"experimental":{"cache_file":{"enabled":true}}})", forbidden("cache_file")},
      {R"({"dns":{"servers":[{"type":"https","path":"/q"}]}})", "passes"},
      {R"({"dns":{"servers":[{"type":"tls","path":"/q"}]}})", forbidden("path")},
      {R"({"outbounds":[{"transport":{"type":"ws","path":"/ws"}}]})", "passes"},
      {R"({"route":{"rule_set":[{"type":"local","path":"/etc/x"}]}})", forbidden("rule_set")},
      {R"({"route":{"rule_set":[{"tag":"x","type":"local","path":"/etc/x"}]}})", forbidden("rule_set")},
      {R"({"route":{"rules":[{"path":"/etc/x"}]}})", forbidden("path")},
      {R"({"route":{"rule_set":["geoip-cn",{"type":"inline","rules":[]},{"type":"remote","url":"https://e/x.srs"}]}})",
       "passes"},
      {R"({"route":{"rule_set":[{"type":"remote","url":"http://e/x.srs"}]}})", forbidden("rule_set")},
      {R"({"route":{"rule_set":[{"type":"remote","url":"https://e/x","download_path":"/x"}]}})",
       forbidden("download_path")},
      {R"({"route":{"rule_set":{"type":"inline","rules":[]}}})", forbidden("rule_set")},
      {R"({"rules":[{"rule_set":"geoip-cn"}]})", "passes"},
      // The first offender in byte order of the names is the one reported.
      {R"({"b":{"script":1},"a":{"netns":"x"}})", forbidden("netns")},
      {R"({"acme":{}})", forbidden("acme")},
  };
  for (const Case& c : cases) {
    Result<Json> doc = parse_json_strict(c.document);
    ASSERT_TRUE(doc) << c.document;
    EXPECT_EQ(refusal(reject_forbidden_options(*doc)), c.expected) << c.document;
  }
}

std::string listener(std::string_view option) { return option_text("native.configForbiddenListener", option); }
std::string system_change(std::string_view option) {
  return option_text("native.configForbiddenSystemChange", option);
}

// What a subscription's document could do to the user through the core,
// beyond naming files: open a port, change the machine, run a program.
TEST(RejectForbiddenOptions, RefusesListenersSystemChangesAndProgramsOfASubscription) {
  struct Case {
    const char* document;
    std::string expected;
  };
  const Case cases[] = {
      // A wireguard endpoint listening on every address, Allow LAN or not.
      {R"({"endpoints":[{"type":"wireguard","tag":"wg","listen_port":51820,"peers":[{"port":51820}]}]})",
       listener("listen_port")},
      {R"({"endpoints":[{"type":"wireguard","tag":"wg","listen_port":0,"peers":[{"port":51820}]}]})", "passes"},
      {R"({"outbounds":[{"type":"x","listen":"0.0.0.0"}]})", listener("listen")},
      {R"({"endpoints":[{"type":"tailscale","tag":"ts","auth_key":"k"}]})", listener("tailscale")},
      // The client's own mixed inbound keeps its listener.
      {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":2080}]})", "passes"},
      // A peer's port and a hysteria2 node's server ports are the far end.
      {R"({"outbounds":[{"type":"hysteria2","server_port":443,"server_ports":["2000:3000"]}]})", "passes"},
      {R"({"ntp":{"enabled":true,"server":"time.example","write_to_system":true}})", system_change("write_to_system")},
      {R"({"ntp":{"enabled":true,"server":"time.example","write_to_system":false}})", "passes"},
      {R"({"endpoints":[{"type":"wireguard","system":true,"name":"wg0"}]})", system_change("system")},
      {R"({"endpoints":[{"type":"wireguard","system":false,"name":""}]})", "passes"},
      {R"({"outbounds":[{"type":"wireguard","system_interface":true}]})", system_change("system_interface")},
      // The tor outbound's command line and torrc ("ClientTransportPlugin
      // obfs4 exec /any/program"), its program and its data directory.
      {R"({"outbounds":[{"type":"tor","extra_args":["--ClientTransportPlugin","x exec /bin/sh"]}]})",
       forbidden("extra_args")},
      {R"({"outbounds":[{"type":"tor","torrc":{"ClientTransportPlugin":"obfs4 exec /tmp/x"}}]})", forbidden("torrc")},
      {R"({"outbounds":[{"type":"tor","executable_path":"/tmp/x"}]})", forbidden("executable_path")},
      {R"({"outbounds":[{"type":"tor"}]})", "passes"},
      // Files a node or its TLS would read.
      {R"({"outbounds":[{"type":"ssh","private_key_path":"/home/u/.ssh/id_ed25519"}]})", forbidden("private_key_path")},
      {R"({"outbounds":[{"type":"vless","tls":{"enabled":true,"certificate_path":"/etc/x.pem"}}]})",
       forbidden("certificate_path")},
      {R"({"outbounds":[{"type":"vless","tls":{"ech":{"enabled":true,"config_path":"/etc/ech"}}}]})",
       forbidden("config_path")},
      {R"({"certificate":{"store":"mozilla","certificate_directory_path":["/etc/ssl"]}})",
       forbidden("certificate_directory_path")},
      {R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["/etc/hosts"]}]}})", forbidden("path")},
      // Inline secrets are data, not files.
      {R"({"outbounds":[{"type":"ssh","private_key":"-----BEGIN-----","host_key":["ssh-ed25519 A"]}]})", "passes"},
  };
  for (const Case& c : cases) {
    Result<Json> doc = parse_json_strict(c.document);
    ASSERT_TRUE(doc) << c.document;
    EXPECT_EQ(refusal(reject_forbidden_options(*doc)), c.expected) << c.document;
  }
}

// The probe copies a profile's nodes on their own; walked with their
// holder, they are judged as inside the whole profile.
TEST(CheckConfigOptions, ANodeListOnItsOwnIsJudgedAsInsideTheProfile) {
  Json endpoints = *parse_json_strict(R"([{"type":"wireguard","tag":"wg","listen_port":51820}])");
  EXPECT_EQ(refusal(check_config_options(endpoints, "endpoints", 1)), listener("listen_port"));
  Json outbounds = *parse_json_strict(R"([{"type":"wireguard","system_interface":true}])");
  EXPECT_EQ(refusal(check_config_options(outbounds, "outbounds", 1)), system_change("system_interface"));
}

TEST(RejectForbiddenOptions, ThirtyTwoLevelsBelowTheRootPassAndOneMoreIsRefused) {
  EXPECT_TRUE(reject_forbidden_options(nested(32, 1)));
  EXPECT_EQ(refusal(reject_forbidden_options(nested(33, 1))), "native.tunConfigTooDeep");
  Json objects = 1;
  for (int i = 0; i < 33; ++i) objects = Json{{"k", std::move(objects)}};
  EXPECT_EQ(refusal(reject_forbidden_options(objects)), "native.tunConfigTooDeep");
}

TEST(IsValidCidr, AcceptsOnlyAnAddressAndAShortDecimalPrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0/8", true},       {"192.168.1.0/24", true}, {"fd00::/8", true},      {"fd00::/128", true},
      {"1.2.3.4/0", true},        {"::/0", true},           {"10.0.0.0", false},     {"10.0.0.0/33", false},
      {"fd00::/129", false},      {"::/129", false},        {"1.2.3.4/0032", false}, {"10.0.0.0/0008", false},
      {"1.2.3.4/+8", false},      {"10.0.0.0/", false},     {" 10.0.0.0/8", false},  {"10.0.0.0/8 ", false},
      {"10.0.0/8", false},        {"host/8", false},        {"010.0.0.0/8", false},  {"1.2.3.4/8/8", false},
      {"fe80::1%eth0/64", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_cidr(text), valid) << text;
}

Json passing_tun_config() {
  return Json::parse(R"({
    "log": {"level": "debug", "output": "x"},
    "dns": {"servers": [{"type": "https", "server": "1.1.1.1", "path": "/dns-query"}, {"type": "udp", "server": "8.8.8.8"}]},
    "route": {"rules": []},
    "inbounds": [
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080},
      {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1500,
       "auto_route": true, "strict_route": true, "dns_mode": "hijack", "stack": "mixed",
       "route_exclude_address": ["10.0.0.0/8"]}
    ],
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "vless", "tag": "n1"}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090",
                                   "secret": "0123456789abcdef0123456789abcdef", "external_ui": "ui"},
                     "cache_file": {"enabled": true}}
  })");
}

TEST(SanitizeTunConfig, NormalisesAPassingDocument) {
  Json input = passing_tun_config();
  Result<Json> out = sanitize_tun_config(input);
  ASSERT_TRUE(out) << out.error().key;
  EXPECT_EQ((*out)["log"], Json({{"level", "info"}, {"timestamp", false}}));
  EXPECT_EQ((*out)["experimental"],
            Json({{"clash_api",
                   {{"external_controller", "127.0.0.1:9090"}, {"secret", "0123456789abcdef0123456789abcdef"}}}}));
  EXPECT_FALSE((*out)["dns"]["servers"][0].contains("path"));
  Json rest = *out;
  Json before = input;
  for (Json* doc : {&rest, &before}) {
    doc->erase("log");
    doc->erase("experimental");
    (*doc)["dns"]["servers"][0].erase("path");
  }
  EXPECT_EQ(rest, before);
}

TEST(SanitizeTunConfig, RefusesWhatTheTunModeNeverBuilds) {
  struct Case {
    const char* name;
    void (*change)(Json&);
    std::string expected;
  };
  const Case cases[] = {
      {"extra top level", [](Json& c) { c["services"] = Json::array(); }, "native.tunConfigUnsupportedTopLevel"},
      {"no controller", [](Json& c) { c["experimental"].erase("clash_api"); }, "native.tunControllerMissing"},
      {"host name", [](Json& c) { c["experimental"]["clash_api"]["external_controller"] = "localhost:9090"; },
       "native.tunControllerAddressInvalid"},
      {"port 1023", [](Json& c) { c["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:1023"; },
       "native.tunControllerInsecure"},
      {"not loopback", [](Json& c) { c["experimental"]["clash_api"]["external_controller"] = "10.0.0.1:9090"; },
       "native.tunControllerInsecure"},
      {"short secret", [](Json& c) { c["experimental"]["clash_api"]["secret"] = std::string(31, 'a'); },
       "native.tunControllerInsecure"},
      {"only tun", [](Json& c) { c["inbounds"].erase(0); }, "native.tunInboundsInvalid"},
      {"two mixed", [](Json& c) { c["inbounds"].push_back(c["inbounds"][0]); }, "native.tunInboundsInvalid"},
      {"two tun", [](Json& c) { c["inbounds"].push_back(c["inbounds"][1]); }, "native.tunInboundsInvalid"},
      {"socks",
       [](Json& c) {
         c["inbounds"][1] = {{"type", "socks"}};
       },
       "native.tunInboundsInvalid"},
      {"mixed extra", [](Json& c) { c["inbounds"][0]["sniff"] = true; }, "native.tunInboundExtraOptions"},
      {"mixed port", [](Json& c) { c["inbounds"][0]["listen_port"] = 80; }, "native.tunMixedInboundInvalid"},
      {"mixed listen", [](Json& c) { c["inbounds"][0]["listen"] = "::"; }, "native.tunMixedInboundInvalid"},
      {"no hijack", [](Json& c) { c["inbounds"][1]["dns_mode"] = "none"; }, "native.tunRouteDnsInvalid"},
      {"address", [](Json& c) { c["inbounds"][1]["address"] = {"172.19.0.1/30"}; }, device_text("address")},
      {"exclude bad", [](Json& c) { c["inbounds"][1]["route_exclude_address"] = {"10.0.0.0/33"}; },
       device_text("route_exclude_address")},
      {"exclude 257",
       [](Json& c) { c["inbounds"][1]["route_exclude_address"] = Json(std::vector<std::string>(257, "10.0.0.0/8")); },
       device_text("route_exclude_address")},
      {"mtu", [](Json& c) { c["inbounds"][1]["mtu"] = 1279; }, device_text("mtu")},
      {"stack", [](Json& c) { c["inbounds"][1]["stack"] = "sing-tun"; }, device_text("stack")},
      {"strict", [](Json& c) { c["inbounds"][1]["strict_route"] = "yes"; }, device_text("strict_route")},
      {"redirect", [](Json& c) { c["inbounds"][1]["auto_redirect"] = true; }, device_text("auto_redirect")},
      {"protocol",
       [](Json& c) {
         c["outbounds"].push_back({{"type", "wireguard"}});
       },
       "native.tunProtocolUnsupported"},
      {"untyped",
       [](Json& c) {
         c["outbounds"].push_back({{"tag", "x"}});
       },
       "native.tunProtocolUnsupported"},
      {"endpoint protocol",
       [](Json& c) {
         c["endpoints"] = Json::array({{{"type", "tailscale"}, {"tag", "t"}}});
       },
       "native.tunProtocolUnsupported"},
      {"endpoints not a list", [](Json& c) { c["endpoints"] = Json::object(); }, "native.tunProtocolUnsupported"},
      {"2048 outbounds and an endpoint",
       [](Json& c) {
         c["outbounds"] = Json(std::vector<Json>(2048, Json{{"type", "direct"}}));
         c["endpoints"] = Json::array({{{"type", "wireguard"}, {"tag", "w"}}});
       },
       "native.tunTooManyNodes"},
      {"2049 outbounds",
       [](Json& c) {
         c["outbounds"] = Json(std::vector<Json>(2049, Json{{"type", "direct"}}));
       },
       "native.tunTooManyNodes"},
      {"doh path", [](Json& c) { c["dns"]["servers"][0]["path"] = "/other"; }, "native.tunDnsPathInvalid"},
      {"walk",
       [](Json& c) {
         c["route"]["rules"].push_back({{"geoip_path", "x"}});
       },
       forbidden("geoip_path")},
  };
  for (const Case& c : cases) {
    Json config = passing_tun_config();
    c.change(config);
    Result<Json> out = sanitize_tun_config(std::move(config));
    EXPECT_EQ(out ? std::string("passes") : out.error().text(), c.expected) << c.name;
  }
  EXPECT_EQ(sanitize_tun_config(Json::array()).error().key, "native.tunConfigInvalid");
}

TEST(SanitizeTunConfig, AcceptsTheBoundaryValues) {
  const std::pair<const char*, void (*)(Json&)> cases[] = {
      {"v4 loopback", [](Json& c) { c["experimental"]["clash_api"]["external_controller"] = "127.8.9.10:9090"; }},
      {"v6 loopback", [](Json& c) { c["experimental"]["clash_api"]["external_controller"] = "[::1]:9090"; }},
      {"mixed only", [](Json& c) { c["inbounds"].erase(1); }},
      {"256 excludes",
       [](Json& c) { c["inbounds"][1]["route_exclude_address"] = Json(std::vector<std::string>(256, "fd00::/128")); }},
      {"2048 outbounds",
       [](Json& c) {
         c["outbounds"] = Json(std::vector<Json>(2048, Json{{"type", "direct"}}));
       }},
      {"no dns", [](Json& c) { c.erase("dns"); }},
      {"a WireGuard node",
       [](Json& c) {
         c["endpoints"] = Json::array({{{"type", "wireguard"},
                                        {"tag", "WG"},
                                        {"address", {"10.0.0.2/32"}},
                                        {"private_key", "k"},
                                        {"peers", {{{"address", "127.0.0.1"}, {"port", 51820}, {"public_key", "p"}}}}}});
       }},
  };
  for (const auto& [name, change] : cases) {
    Json config = passing_tun_config();
    change(config);
    Result<Json> out = sanitize_tun_config(std::move(config));
    EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().key);
  }
}

TEST(CopyWithoutDomainResolver, DropsOnlyTheElementsOwnMember) {
  std::vector<Json> elements = {
      {{"tag", "a"}, {"domain_resolver", "local"}},
      {{"tag", "b"}, {"domain_resolver", {{"server", "x"}}}, {"tls", {{"domain_resolver", "kept"}}}},
      "text",
      7,
      true,
      nullptr,
      Json::array({{{"domain_resolver", "kept"}}})};
  std::vector<Json> original = elements;
  std::vector<Json> copies = copy_without_domain_resolver(elements);
  EXPECT_EQ(elements, original);
  ASSERT_EQ(copies.size(), elements.size());
  EXPECT_EQ(copies[0], Json({{"tag", "a"}}));
  EXPECT_EQ(copies[1], Json({{"tag", "b"}, {"tls", {{"domain_resolver", "kept"}}}}));
  for (std::size_t i = 2; i < copies.size(); ++i) EXPECT_EQ(copies[i], elements[i]);
  EXPECT_TRUE(copy_without_domain_resolver({}).empty());
}

}  // namespace
}  // namespace qm
