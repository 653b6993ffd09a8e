/*
 * Feeds JSON texts to the three functions and compares exactly what comes back: the generated
 * document as one string, refusals by the text of their error, chain lengths by number. The input
 * builders put a tun inbound and a dns member into every text they make, so the exact comparison
 * also shows that neither reaches the generated document. Where a document is built, the text goes
 * through read_probe_nodes first and its result is handed on to build_probe_config, with the same
 * tags in both calls.
 */
#include "probing/probe_config.h"

#include <gtest/gtest.h>

namespace qm::probing {
namespace {

// Keys in `extra` win over the defaults: {"type", "shadowtls"} turns the vmess node into a
// ShadowTLS one that still has its server. A key can't be taken away like this, so the cases
// without a server spell out their whole object.
Json node(const std::string& tag, Json extra = Json::object()) {
  Json n = {{"tag", tag}, {"type", "vmess"}, {"server", "127.0.0.1"}, {"server_port", 1}};
  n.update(extra);
  return n;
}

// A null `endpoints` leaves the member out. Anything else goes in as it stands, so a case can also
// pass an object or a string where an array belongs.
std::string config_of(Json outbounds, Json endpoints = Json()) {
  Json c = {{"outbounds", std::move(outbounds)}, {"inbounds", Json::array({{{"type", "tun"}}})}, {"dns", {{"a", 1}}}};
  if (!endpoints.is_null()) c["endpoints"] = std::move(endpoints);
  return dump_json(c);
}

TEST(ProbeConfig, TheDocumentHasOneInboundPerTagAndOnlyTheNodes) {
  // "a" names a resolver from the dns section that is not carried over, so the expected text has
  // "a" without it. "direct" and "wg" were not asked for and are kept all the same.
  std::string text = config_of(Json::array({node("a", {{"domain_resolver", "dns-remote"}}), node("b"),
                                            {{"tag", "direct"}, {"type", "direct"}}}),
                               Json::array({{{"tag", "wg"}, {"type", "wireguard"}}}));
  // "b" is asked for twice and gets two inbounds: probe-0 on 4001 and probe-2 on 4003 both route
  // to it.
  auto nodes = read_probe_nodes(text, {"b", "a", "b"});
  ASSERT_TRUE(nodes) << nodes.error().describe();
  Json config = build_probe_config(*nodes, {"b", "a", "b"}, {4001, 4002, 4003});
  // The expected keys are in alphabetical order at each level, whatever order the input gave them
  // in.
  EXPECT_EQ(dump_json(config),
            R"({"dns":{"servers":[{"tag":"probe-dns","type":"local"}]},)"
            R"("endpoints":[{"tag":"wg","type":"wireguard"}],)"
            R"("inbounds":[{"listen":"127.0.0.1","listen_port":4001,"tag":"probe-0","type":"mixed"},)"
            R"({"listen":"127.0.0.1","listen_port":4002,"tag":"probe-1","type":"mixed"},)"
            R"({"listen":"127.0.0.1","listen_port":4003,"tag":"probe-2","type":"mixed"}],)"
            R"("log":{"disabled":true},)"
            R"("outbounds":[{"server":"127.0.0.1","server_port":1,"tag":"a","type":"vmess"},)"
            R"({"server":"127.0.0.1","server_port":1,"tag":"b","type":"vmess"},{"tag":"direct","type":"direct"}],)"
            R"("route":{"auto_detect_interface":true,)"
            R"("default_domain_resolver":{"server":"probe-dns","strategy":"prefer_ipv4"},"final":"b",)"
            R"("rules":[{"action":"route","inbound":["probe-0"],"outbound":"b"},)"
            R"({"action":"route","inbound":["probe-1"],"outbound":"a"},)"
            R"({"action":"route","inbound":["probe-2"],"outbound":"b"}]}})");
}

TEST(ProbeConfig, RefusalsInOrder) {
  // Blanks alone are no JSON either, so the answer "native.configTooLarge" shows that the size is
  // checked before the text is parsed.
  std::string big(kMaxProbeConfigBytes + 1, ' ');
  std::string exact = config_of(Json::array({node("a")}));
  // Blanks after the document keep it valid JSON, so this text of 8388608 bytes tests nothing but
  // the limit itself.
  exact.append(kMaxProbeConfigBytes - exact.size(), ' ');
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> tags;
    std::string key;  // empty: accepted
  };
  // In the guard cases "a" is a usable node, so the refusal can come only from the forbidden
  // option elsewhere in the text. An error with values reads as a JSON object, one without as its
  // bare key.
  const Case cases[] = {
      {"exactly 8 MiB", exact, {"a"}, ""},
      {"one byte more", big, {"a"}, "native.configTooLarge"},
      {"not JSON", "{", {"a"}, "native.configInvalid"},
      {"guard on outbounds", config_of(Json::array({node("a", {{"cache_file", "x"}})})), {"a"},
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"cache_file"}})"},
      {"guard on endpoints that are not copied", config_of(Json::array({node("a")}), {{"script", "x"}}), {"a"},
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"script"}})"},
      {"a listening endpoint",
       config_of(Json::array({node("a")}), Json::array({{{"tag", "wg"}, {"type", "wireguard"}, {"listen_port", 51820}}})),
       {"a"}, R"({"key":"native.configForbiddenListener","values":{"option":"listen_port"}})"},
      {"a program's arguments",
       config_of(Json::array({node("a"), {{"tag", "t"}, {"type", "tor"}, {"extra_args", {"-f", "/tmp/rc"}}}})), {"a"},
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"extra_args"}})"},
      {"no outbounds", R"({"inbounds":[]})", {"a"}, "native.configNoNodes"},
      {"not an object", "[1]", {"a"}, "native.configNoNodes"},
      {"a group has no server", config_of(Json::array({node("a"), {{"tag", "g"}, {"type", "selector"}}})), {"g"},
       "native.probeNodeNotFound"},
      {"only an endpoint", config_of(Json::array({node("a")}), Json::array({{{"tag", "wg"}}})), {"wg"},
       "native.probeNodeNotFound"},
      // A WireGuard node is an endpoint with its server in its first peer.
      {"a WireGuard node",
       config_of(Json::array({node("a")}),
                 Json::array({{{"tag", "wg"}, {"type", "wireguard"},
                               {"peers", Json::array({{{"address", "127.0.0.1"}, {"port", 51820}}})}}})),
       {"wg"}, ""},
      // A ShadowTLS outbound carries the node dialled through it, which
      // may have no server of its own, and is no node by itself.
      {"a node a ShadowTLS outbound carries",
       config_of(Json::array({{{"tag", "ss"}, {"type", "shadowsocks"}, {"detour", "stls"}},
                              node("stls", {{"type", "shadowtls"}})})),
       {"ss"}, ""},
      {"the ShadowTLS outbound itself", config_of(Json::array({node("stls", {{"type", "shadowtls"}})})), {"stls"},
       "native.probeNodeNotFound"},
      {"no server through an outbound that is no ShadowTLS one",
       config_of(Json::array({{{"tag", "ss"}, {"type", "shadowsocks"}, {"detour", "a"}}, node("a")})), {"ss"},
       "native.probeNodeNotFound"},
      {"no server through a ShadowTLS outbound without one",
       config_of(Json::array({{{"tag", "ss"}, {"type", "shadowsocks"}, {"detour", "stls"}},
                              {{"tag", "stls"}, {"type", "shadowtls"}}})),
       {"ss"}, "native.probeNodeNotFound"},
      {"a WireGuard endpoint without a peer",
       config_of(Json::array({node("a")}), Json::array({{{"tag", "wg"}, {"type", "wireguard"}, {"peers", Json::array()}}})),
       {"wg"}, "native.probeNodeNotFound"},
  };
  for (const Case& c : cases) {
    auto nodes = read_probe_nodes(c.text, c.tags);
    if (c.key.empty()) {
      EXPECT_TRUE(nodes) << c.name;
    } else {
      ASSERT_FALSE(nodes) << c.name;
      EXPECT_EQ(nodes.error().text(), c.key) << c.name;
    }
  }
  // An "endpoints" that is no array passes the guard and is left out.
  auto nodes = read_probe_nodes(config_of(Json::array({node("a")}), "text"), {"a"});
  ASSERT_TRUE(nodes);
  EXPECT_FALSE(build_probe_config(*nodes, {"a"}, {1}).contains("endpoints"));
}

TEST(ProbeConfig, DetourChainLengths) {
  // "via-a" goes to "a" and then "b", which makes 3. "loop" and "x" name each other, so the walk
  // ends at the repeat with 2. "wg" is no outbound but still counts as a step, while an empty or
  // numeric detour counts as none.
  Json outbounds = Json::array({node("plain"), node("via-a", {{"detour", "a"}}), node("a", {{"detour", "b"}}),
                                node("b"), node("loop", {{"detour", "x"}}), node("x", {{"detour", "loop"}}),
                                node("to-endpoint", {{"detour", "wg"}}), node("empty", {{"detour", ""}}),
                                node("number", {{"detour", 5}})});
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"plain", 1}, {"via-a", 3}, {"a", 2}, {"loop", 2}, {"to-endpoint", 2}, {"empty", 1}, {"number", 1},
      {"unknown", 1}};
  for (const auto& [tag, hops] : cases) EXPECT_EQ(detour_chain_length(outbounds, tag), hops) << tag;
  // The tag asked about counts even when there is nothing to look it up in.
  EXPECT_EQ(detour_chain_length(Json::array(), "a"), 1u);
}

}  // namespace
}  // namespace qm::probing
