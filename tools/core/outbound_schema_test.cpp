// The check of outbounds and endpoints, type family by type family: what the
// real core accepts passes, and what it refuses is refused with the path of
// the member at fault first.

#include <gtest/gtest.h>

#include "config.h"

namespace qm::core {
namespace {

// Two nodes "a" and "b" and "direct" for groups and detours to name, one DNS
// server "local" for resolvers, then the case's own outbound or endpoint.
std::string document(const char* own, bool endpoint) {
  // The number and order of these nodes matter to the refusal cases: they take indexes 0, 1 and 2,
  // which puts the case's own object at outbounds[3]. One more node here would move it to
  // outbounds[4], and the expected texts that begin with "outbounds[3]" would no longer match. The
  // nodes must also pass the check themselves, or the accepted cases would fail for a reason that
  // has nothing to do with them. The text ends without a comma because only the outbound form
  // below adds something after it.
  std::string nodes =
      R"({"type":"direct","tag":"direct"},)"
      R"({"type":"shadowsocks","tag":"a","server":"127.0.0.1","server_port":1,"method":"aes-128-gcm","password":"p"},)"
      R"({"type":"trojan","tag":"b","server":"127.0.0.1","server_port":2,"password":"p","tls":{"enabled":true}})";
  // Gives a "domain_resolver" something real to point at. DirectBlockDns names it as a plain
  // string and WireguardEndpoint as an object with "server", while ResolverUnknown relies on
  // "dns-remote" not being defined here.
  std::string dns = R"("dns":{"servers":[{"type":"local","tag":"local"}]})";
  // The three nodes stay in "outbounds" and the case goes alone into "endpoints", so its path
  // starts at endpoints[0]. Which array holds the object decides which types are known: a "vless"
  // object passes as an outbound in VlessReality, yet OutboundOnlyTypeAsEndpoint expects the same
  // type to be refused as an endpoint.
  if (endpoint) return "{" + dns + R"(,"outbounds":[)" + nodes + R"(],"endpoints":[)" + own + "]}";
  // The case's text is pasted in as it stands, so it may hold several objects joined by commas. In
  // VmessVlessUserNames, for example, "n" lands at outbounds[3] and "n2" at outbounds[4]. It must
  // not begin or end with a comma, since that would make the JSON invalid.
  return "{" + dns + R"(,"outbounds":[)" + nodes + "," + own + "]}";
}

// One document that has to pass. The cases fill it by position, so a new field belongs at the end
// with a default; put anywhere else, it would shift the values of the existing cases.
struct SchemaCase {
  // Becomes the last part of the test's name, as in Families/AcceptedTest.TheCheckPasses/Selector.
  // GoogleTest therefore needs it to be unique within the suite and made of letters, digits and
  // underscores only.
  const char* name;
  // Points at a string literal, which lives as long as the program, so copies of the case that
  // GoogleTest keeps stay valid.
  const char* own;  // one outbound (or endpoint) object
  // Last and defaulted, so outbound cases leave it out, and only WireguardEndpoint and
  // TailscaleEndpoint write `true`.
  bool endpoint = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SchemaCase. Without it a case would be printed as the raw bytes of the struct, pointers
// included, which says nothing about which case failed and can differ from run to run.
void PrintTo(const SchemaCase& c, std::ostream* out) { *out << c.name; }

// Holds no state, since each case builds its own document. It is a separate class from RefusedTest
// because the parameter type is part of the fixture, and that is also why both suites can use the
// prefix "Families" without their test names colliding.
class AcceptedTest : public ::testing::TestWithParam<SchemaCase> {};

// The body runs once for each case in the list below, as a test of its own, so one refused
// document doesn't hide the results of the others.
TEST_P(AcceptedTest, TheCheckPasses) {
  // Parses a whole configuration rather than calling the member check on one object, so references
  // between objects are resolved too. A group's "outbounds", a "detour" or a "domain_resolver"
  // must name something that document() or the case itself defines, as "shadowtls-out" is in
  // ShadowsocksThroughShadowTls.
  auto config = parse_core_config(document(GetParam().own, GetParam().endpoint));
  // The streamed part is evaluated only when the expectation fails, so error() is read only when
  // there is an error. The detail then shows which member was refused.
  EXPECT_TRUE(config) << config.error().detail;
}

// Every type the client writes, the TUN mode's nineteen among them, with the
// members the client and the usual converters give them.
INSTANTIATE_TEST_SUITE_P(
    Families, AcceptedTest,
    ::testing::Values(
        SchemaCase{"Selector", R"({"type":"selector","tag":"g","outbounds":["a","b"],"default":"b",)"
                               R"("interrupt_exist_connections":false})"},
        SchemaCase{"Urltest", R"({"type":"urltest","tag":"g","outbounds":["a","b"],"url":"https://x.example/204",)"
                              R"("interval":"3m","tolerance":50,"idle_timeout":"30m","interrupt_exist_connections":false})"},
        SchemaCase{"ClashUrlTest", R"({"type":"clash-url-test","tag":"g","outbounds":["a","b"],"url":"http://x.example",)"
                                   R"("interval":"300s","tolerance":150,"lazy":true,"timeout":"5000ms",)"
                                   R"("expected_status":"204","disable_udp":true})"},
        SchemaCase{"ClashFallback",
                   R"({"type":"clash-fallback","tag":"g","outbounds":["a","b","direct"],"interval":"60s","lazy":false})"},
        SchemaCase{"ClashLoadBalance", R"({"type":"clash-load-balance","tag":"g","outbounds":["a","b"],)"
                                       R"("strategy":"consistent-hashing","hash_key":"in-user","lazy":true})"},
        SchemaCase{"DirectBlockDns", R"({"type":"block","tag":"no"},{"type":"dns","tag":"dns-out"},)"
                                     R"({"type":"direct","tag":"d2","detour":"a","domain_resolver":"local"})"},
        SchemaCase{"VmessWebSocketTls",
                   R"({"type":"vmess","tag":"n","server":"v.example","server_port":443,)"
                   R"("uuid":"bf000d23-0752-40b4-affe-68f7707a9661","security":"auto","alter_id":0,)"
                   R"("transport":{"type":"ws","path":"/ray","headers":{"Host":"v.example"},"max_early_data":2048,)"
                   R"("early_data_header_name":"Sec-WebSocket-Protocol"},)"
                   R"("tls":{"enabled":true,"server_name":"v.example","insecure":false,"alpn":["h2","http/1.1"]}})"},
        SchemaCase{"VlessReality",
                   R"({"type":"vless","tag":"n","server":"r.example","server_port":443,)"
                   R"("uuid":"bf000d23-0752-40b4-affe-68f7707a9661","flow":"xtls-rprx-vision","packet_encoding":"xudp",)"
                   R"("tls":{"enabled":true,"server_name":"www.example.com","utls":{"enabled":true,"fingerprint":"chrome"},)"
                   R"("reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123"}}})"},
        SchemaCase{"TrojanGrpc", R"({"type":"trojan","tag":"n","server":"t.example","server_port":443,"password":"p",)"
                                 R"("transport":{"type":"grpc","service_name":"svc"},"tls":{"enabled":true},)"
                                 R"("multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4}})"},
        SchemaCase{"ShadowsocksPlugin", R"({"type":"shadowsocks","tag":"n","server":"s.example","server_port":8388,)"
                                        R"("method":"2022-blake3-aes-128-gcm","password":"8JCsPssfgS8tiRwiMlhARg==",)"
                                        R"("plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=x.example",)"
                                        R"("udp_over_tcp":{"enabled":true,"version":2}})"},
        SchemaCase{"Hysteria2", R"({"type":"hysteria2","tag":"n","server":"h.example","server_port":443,)"
                                R"("server_ports":["20000:30000"],"hop_interval":"30s","up_mbps":50,"down_mbps":200,)"
                                R"("password":"p","obfs":{"type":"salamander","password":"o"},)"
                                R"("tls":{"enabled":true,"certificate_public_key_sha256":["n0pSX0mNO8G7Xzd9V0TQ5HUvLFRyDh+QF+E5nHSf6h0="]}})"},
        SchemaCase{"Hysteria", R"({"type":"hysteria","tag":"n","server":"h.example","server_port":443,"up_mbps":10,)"
                               R"("down_mbps":50,"obfs":"o","auth_str":"p","tls":{"enabled":true,"alpn":["hysteria"]}})"},
        SchemaCase{"Tuic", R"({"type":"tuic","tag":"n","server":"q.example","server_port":443,)"
                           R"("uuid":"2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365","password":"p","congestion_control":"bbr",)"
                           R"("udp_relay_mode":"native","zero_rtt_handshake":false,"heartbeat":"10s",)"
                           R"("tls":{"enabled":true,"alpn":["h3"]}})"},
        SchemaCase{"AnyTls", R"({"type":"anytls","tag":"n","server":"a.example","server_port":443,"password":"p",)"
                             R"("idle_session_check_interval":"30s","min_idle_session":2,"tls":{"enabled":true}})"},
        SchemaCase{"SocksHttpSocksTls", R"({"type":"socks","tag":"n","server":"127.0.0.1","server_port":1080,)"
                                        R"("version":"5","username":"u","password":"p","network":"tcp"},)"
                                        R"({"type":"http","tag":"h","server":"127.0.0.1","server_port":3128,)"
                                        R"("tls":{"enabled":true},"headers":{"X-A":["1","2"]}},)"
                                        R"({"type":"socks-tls","tag":"st","server":"127.0.0.1","server_port":1443,)"
                                        R"("version":"5","network":"tcp","tls":{"enabled":true,"insecure":true}})"},
        SchemaCase{"SshTorShadowTls", R"({"type":"ssh","tag":"n","server":"s.example","server_port":22,"user":"u",)"
                                      R"("private_key":"-----BEGIN KEY-----","host_key":["ssh-ed25519 AAAA"]},)"
                                      R"({"type":"tor","tag":"tor"},)"
                                      R"({"type":"shadowtls","tag":"stls","server":"s.example","server_port":443,)"
                                      R"("version":3,"password":"p","tls":{"enabled":true,"server_name":"x.example"}})"},
        // The ShadowTLS client example of the core's documentation: the
        // shadowsocks outbound goes nowhere of its own, its detour does.
        SchemaCase{"ShadowsocksThroughShadowTls",
                   R"({"type":"shadowsocks","method":"2022-blake3-aes-128-gcm","password":"8JCsPssfgS8tiRwiMlhARg==",)"
                   R"("detour":"shadowtls-out","multiplex":{"enabled":true,"max_connections":4,"min_streams":4}},)"
                   R"({"type":"shadowtls","tag":"shadowtls-out","server":"127.0.0.1","server_port":1080,"version":3,)"
                   R"("password":"asdfghjkl","tls":{"enabled":true,"server_name":"google.com",)"
                   R"("utls":{"enabled":true,"fingerprint":"chrome"}}})"},
        SchemaCase{"LegacyWireguard", R"({"type":"wireguard","tag":"wg","server":"w.example","server_port":51820,)"
                                      R"("local_address":["10.0.0.2/32"],"private_key":"k","peer_public_key":"pk",)"
                                      R"("reserved":[1,2,3],"mtu":1408})"},
        SchemaCase{"WireguardEndpoint",
                   R"({"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],"private_key":"k","mtu":1408,)"
                   R"("peers":[{"address":"w.example","port":51820,"public_key":"pk","allowed_ips":["0.0.0.0/0"],)"
                   R"("persistent_keepalive_interval":25,"reserved":"AAAA"}],"domain_resolver":{"server":"local"}})",
                   true},
        SchemaCase{"TailscaleEndpoint", R"({"type":"tailscale","tag":"ts","auth_key":"k","hostname":"h"})", true},
        SchemaCase{"NullMeansNotSet", R"({"type":"vmess","tag":"n","server":"v.example","uuid":"2f6b2c5e-3d7a-4c1b-9e8f-5a4b3c2d1e0f","tls":null,)"
                                      R"("transport":null,"detour":null})"},
        // The user of VMess and VLESS is any text: one that is no UUID text
        // becomes a name-based UUID.
        SchemaCase{"VmessVlessUserNames", R"({"type":"vmess","tag":"n","server":"v.example","uuid":"XpnTeam-19"},)"
                                          R"({"type":"vless","tag":"n2","server":"v.example","uuid":"test-uuid"})"},
        SchemaCase{"TestKnobs",
                   R"({"type":"clash-fallback","tag":"g","outbounds":["a"],"fake_delay_ms":5,"fake_refuse":false})"}),
    [](const auto& test) { return std::string(test.param.name); });

// One document that has to be refused, together with the start of the message. Like SchemaCase it
// is filled by position, but the expected text stands before `endpoint`, because every case needs
// the text and few need the flag.
struct RefusedCase {
  const char* name;
  // Best kept to a single fault. One error comes back for the whole document, so with two faults
  // the result would depend on which of them the parser meets first.
  const char* own;
  // Compared as a prefix, so the message may go on with more detail without breaking the case. It
  // usually starts with the member's path: a "tolerance" of "50", a string, must give
  // "outbounds[3].tolerance: expected a port number". GroupMemberUnknown differs, naming the group
  // by its tag instead: outbound "g": unknown member "zz". The text can't be left out, as
  // starts_with() needs a valid string.
  const char* first_words;  // how the refusal begins
  // Set for EndpointPeerKey, EndpointType and OutboundOnlyTypeAsEndpoint, whose expected texts
  // start at endpoints[0] instead of outbounds[3]. The flag and the path in `first_words` have to
  // agree.
  bool endpoint = false;
};

// A separate overload is needed because RefusedCase is unrelated to SchemaCase; it prints the name
// for the same reason.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// Also stateless; the parameter type brings the expected text along with the document.
class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Checks two things in order: that the document is refused at all, and that it is refused for the
// intended reason. Without the second, a slip in a case, such as broken JSON, would still count as
// a pass.
TEST_P(RefusedTest, TheRefusalNamesTheMemberAtFault) {
  // The parameter outlives the test body, so a reference is enough.
  const RefusedCase& c = GetParam();
  // Going through the full parser lets one list cover both faults within an object, such as an
  // unknown field, and names that resolve to nothing, as in DetourUnknown and GroupMemberUnknown.
  auto config = parse_core_config(document(c.own, c.endpoint));
  // ASSERT rather than EXPECT, because the next line reads error(), which has nothing to give when
  // parsing succeeded. On failure it prints the object that was wrongly accepted.
  ASSERT_FALSE(config) << c.own;
  // Streams the full detail, so a mismatch shows the message that really came beside the expected
  // beginning.
  EXPECT_TRUE(config.error().detail.starts_with(c.first_words)) << config.error().detail;
}

// The case's outbound is the fourth (index 3); an endpoint the first.
INSTANTIATE_TEST_SUITE_P(
    Families, RefusedTest,
    ::testing::Values(
        RefusedCase{"UnknownType", R"({"type":"snell","tag":"n","server":"s.example"})",
                    R"(outbounds[3].type: unknown outbound type "snell")"},
        RefusedCase{"GroupWithANodesMember",
                    R"({"type":"clash-url-test","tag":"g","outbounds":["a"],"server":"x.example"})",
                    "outbounds[3].server: unknown field"},
        RefusedCase{"GroupWithoutMembers", R"({"type":"clash-fallback","tag":"g","outbounds":[]})",
                    "outbounds[3].outbounds: a group needs members"},
        RefusedCase{"GroupTolerance", R"({"type":"clash-url-test","tag":"g","outbounds":["a"],"tolerance":"50"})",
                    "outbounds[3].tolerance: expected a port number"},
        RefusedCase{"GroupInterval", R"({"type":"clash-fallback","tag":"g","outbounds":["a"],"interval":300})",
                    "outbounds[3].interval: expected a duration"},
        RefusedCase{"BalanceStrategy",
                    R"({"type":"clash-load-balance","tag":"g","outbounds":["a"],"strategy":"random"})",
                    R"(outbounds[3].strategy: unknown value "random")"},
        RefusedCase{"ToleranceOnFallback", R"({"type":"clash-fallback","tag":"g","outbounds":["a"],"tolerance":5})",
                    "outbounds[3].tolerance: unknown field"},
        RefusedCase{"GroupMemberUnknown", R"({"type":"clash-load-balance","tag":"g","outbounds":["a","zz"]})",
                    R"(outbound "g": unknown member "zz")"},
        RefusedCase{"ServerNotAString", R"({"type":"vless","tag":"n","server":5})",
                    "outbounds[3].server: expected a string"},
        RefusedCase{"ServerMissing", R"({"type":"trojan","tag":"n","password":"p"})", "outbounds[3].server: missing"},
        RefusedCase{"PortOutOfRange", R"({"type":"trojan","tag":"n","server":"t.example","server_port":70000})",
                    "outbounds[3].server_port: expected a port number"},
        RefusedCase{"ShadowsocksMethod", R"({"type":"shadowsocks","tag":"n","server":"s.example","method":"aes-512"})",
                    R"(outbounds[3].method: unknown value "aes-512")"},
        RefusedCase{"ShadowsocksLegacyCipher", R"({"type":"shadowsocks","tag":"n","server":"s.example","method":"chacha20"})",
                    R"(outbounds[3].method: unknown value "chacha20")"},
        RefusedCase{"VlessFlowOfAnotherCore",
                    R"({"type":"vless","tag":"n","server":"v.example","flow":"xtls-rprx-vision-udp443"})",
                    R"(outbounds[3].flow: unknown value "xtls-rprx-vision-udp443")"},
        RefusedCase{"ShadowsocksWithoutMethod", R"({"type":"shadowsocks","tag":"n","server":"s.example"})",
                    "outbounds[3].method: missing"},
        RefusedCase{"VmessSecurity", R"({"type":"vmess","tag":"n","server":"v.example","security":"aes-256-cfb"})",
                    R"(outbounds[3].security: unknown value "aes-256-cfb")"},
        RefusedCase{"TransportType", R"({"type":"vmess","tag":"n","server":"v.example","transport":{"type":"kcp"}})",
                    R"(outbounds[3].transport.type: unknown value "kcp")"},
        RefusedCase{"AnotherTransportsMember",
                    R"({"type":"vless","tag":"n","server":"v.example","transport":{"type":"ws","service_name":"s"}})",
                    "outbounds[3].transport.service_name: unknown field"},
        RefusedCase{"TransportOnShadowsocks", R"({"type":"shadowsocks","tag":"n","server":"s.example",)"
                                              R"("method":"none","transport":{"type":"ws"}})",
                    "outbounds[3].transport: unknown field"},
        RefusedCase{"Fingerprint", R"({"type":"vless","tag":"n","server":"v.example",)"
                                   R"("tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"chromium"}}})",
                    R"(outbounds[3].tls.utls.fingerprint: unknown value "chromium")"},
        RefusedCase{"RealityWithoutUtls",
                    R"({"type":"vless","tag":"n","server":"v.example","tls":{"enabled":true,)"
                    R"("reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}}})",
                    "outbounds[3].tls.utls: REALITY needs uTLS enabled"},
        // A published template's placeholders stop the core at start.
        RefusedCase{"RealityKeyPlaceholder",
                    R"({"type":"vless","tag":"n","server":"v.example","tls":{"enabled":true,)"
                    R"("utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"PUBLIC_KEY"}}})",
                    "outbounds[3].tls.reality.public_key: not a REALITY public key"},
        RefusedCase{"RealityShortIdPlaceholder",
                    R"({"type":"vless","tag":"n","server":"v.example","tls":{"enabled":true,)"
                    R"("utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)"
                    R"("public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"SHORT_ID"}}})",
                    "outbounds[3].tls.reality.short_id: not a REALITY short id"},
        RefusedCase{"TlsTypo", R"({"type":"trojan","tag":"n","server":"t.example","tls":{"enable":true}})",
                    "outbounds[3].tls.enable: unknown field"},
        RefusedCase{"QuicWithoutTls", R"({"type":"hysteria2","tag":"n","server":"h.example","password":"p"})",
                    "outbounds[3].tls: hysteria2 needs TLS enabled"},
        RefusedCase{"TuicUuid", R"({"type":"tuic","tag":"n","server":"q.example","uuid":"abc","tls":{"enabled":true}})",
                    "outbounds[3].uuid: not a UUID"},
        RefusedCase{"Hysteria2Obfs", R"({"type":"hysteria2","tag":"n","server":"h.example","obfs":{"type":"gost"},)"
                                     R"("tls":{"enabled":true}})",
                    R"(outbounds[3].obfs.type: unknown value "gost")"},
        RefusedCase{"SocksVersion", R"({"type":"socks","tag":"n","server":"127.0.0.1","version":"6"})",
                    R"(outbounds[3].version: unknown value "6")"},
        RefusedCase{"HttpWithoutPort", R"({"type":"http","tag":"n","server":"127.0.0.1"})",
                    "outbounds[3].server_port: missing"},
        RefusedCase{"DetourUnknown", R"({"type":"trojan","tag":"n","server":"t.example","detour":"nowhere"})",
                    R"(outbounds[3].detour: unknown outbound "nowhere")"},
        RefusedCase{"ResolverUnknown", R"({"type":"direct","tag":"d2","domain_resolver":"dns-remote"})",
                    R"(outbounds[3].domain_resolver: unknown DNS server "dns-remote")"},
        RefusedCase{"EndpointPeerKey",
                    R"({"type":"wireguard","tag":"wg","address":["10.0.0.2/32"],"private_key":"k","peers":[{"address":"w.example"}]})",
                    "endpoints[0].peers[0].public_key: missing", true},
        RefusedCase{"EndpointType", R"({"type":"ocserv","tag":"oc"})", R"(endpoints[0].type: unknown endpoint type "ocserv")",
                    true},
        RefusedCase{"OutboundOnlyTypeAsEndpoint", R"({"type":"vless","tag":"v","server":"v.example"})",
                    R"(endpoints[0].type: unknown endpoint type "vless")", true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace qm::core
