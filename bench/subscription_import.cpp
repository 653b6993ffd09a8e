// The native share of importing a free list of 650 share links of which 30
// carry a value the core does not run (a vless flow and a cipher of other
// cores): the converter run, the one pass that names the nodes to leave out,
// and the one core check of what is left. Beside it, in the same run, the
// same steps for the list without those 30 links: leaving nodes out must
// cost one pass, not a core check for each node left out.
//
// Prints the medians and p90 of both and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "sidecar/conversion.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 10;
constexpr int kLinks = 650;
constexpr int kBad = 30;

struct Figures {
  double median_ms;
  double p90_ms;
};

Figures figures(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  return {ms(samples[samples.size() / 2]), ms(samples[samples.size() * 9 / 10])};
}

std::string base64(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : text) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(alphabet[(value >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(alphabet[((value << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Link `i` of a free list in the mix such lists have (mostly vless, then
// hysteria2, shadowsocks, trojan); a bad one carries a flow or a cipher of
// another core.
std::string link(int i, bool bad) {
  std::string n = std::to_string(i);
  std::string port = std::to_string(10000 + i);
  if (bad) {
    return i % 2 == 0 ? "vless://1b0c3f0e-6a35-4d0c-9a1e-3c1b8f1d2e01@127.0.0.1:" + port +
                            "?encryption=none&flow=xtls-rprx-vision-udp443&security=tls&sni=v.example&type=tcp#bad-" + n
                      : "ss://" + base64("ss:free-pass") + "@127.0.0.1:" + port + "#bad-" + n;
  }
  switch (i % 8) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return "vless://1b0c3f0e-6a35-4d0c-9a1e-3c1b8f1d2e01@127.0.0.1:" + port +
             "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
             "&pbk=tho56DEQxqU0LTK3UwBozL7ssbliCnvEGhJ2A7O5iUg&sid=6ba85179e30d4fc2&type=tcp#vless-" + n;
    case 5:
      return "hysteria2://free-hy2@127.0.0.1:" + port + "/?sni=h.example&insecure=1#hy2-" + n;
    case 6:
      return "ss://" + base64("aes-256-gcm:free-pass") + "@127.0.0.1:" + port + "#ss-" + n;
    default:
      return "trojan://free-trojan@127.0.0.1:" + port + "?security=tls&sni=t.example&type=tcp#trojan-" + n;
  }
}

// The import's native steps; answers the number of nodes kept.
std::size_t import(const std::string& links) {
  qm::Result<std::string> converted = qm::convert_subscription_with(QUENMOOR_CONVERTER_PATH, links);
  if (!converted) {
    std::fprintf(stderr, "conversion failed: %s\n", converted.error().describe().c_str());
    std::exit(1);
  }
  qm::Json config = qm::Json::parse(*converted);
  qm::Result<qm::Json> faults = qm::subscription_node_faults(*converted);
  if (!faults) {
    std::fprintf(stderr, "node check failed: %s\n", faults.error().describe().c_str());
    std::exit(1);
  }
  std::set<std::string> left_out;
  for (const qm::Json& fault : *faults) left_out.insert(fault["tag"].get<std::string>());
  qm::Json kept = qm::Json::array();
  qm::Json tags = qm::Json::array();
  for (qm::Json& outbound : config["outbounds"]) {
    if (left_out.contains(outbound["tag"].get<std::string>())) continue;
    tags.push_back(outbound["tag"]);
    kept.push_back(std::move(outbound));
  }
  std::size_t nodes = kept.size();
  kept.push_back(qm::Json{{"type", "direct"}, {"tag", "direct"}});
  kept.push_back(qm::Json{{"type", "selector"}, {"tag", "select"}, {"outbounds", tags}});
  qm::Status checked = qm::check_core_config(QUENMOOR_CORE_PATH, qm::dump_json(qm::Json{{"outbounds", kept}}));
  if (!checked) {
    std::fprintf(stderr, "core check failed: %s\n", checked.error().describe().c_str());
    std::exit(1);
  }
  return nodes;
}

}  // namespace

int main() {
  // No knobs: the stand-ins convert and check for real.
  ::setenv("QUENMOOR_CONVERTER_BEHAVIOUR", "", 1);
  ::setenv("QUENMOOR_CORE_BEHAVIOUR", "", 1);
  std::string mixed;
  std::string clean;
  // Every 21st or 22nd link is a bad one, spread through the list.
  for (int i = 0, bad = 0; i < kLinks; ++i) {
    bool is_bad = bad < kBad && i % (kLinks / kBad) == kLinks / kBad - 1;
    bad += is_bad ? 1 : 0;
    mixed += link(i, is_bad) + "\n";
    if (!is_bad) clean += link(i, false) + "\n";
  }

  std::vector<Clock::duration> with_bad;
  std::vector<Clock::duration> reference;
  std::size_t kept = 0;
  std::size_t clean_nodes = 0;
  for (int i = 0; i < kRounds; ++i) {
    Clock::time_point start = Clock::now();
    kept = import(mixed);
    with_bad.push_back(Clock::now() - start);
    start = Clock::now();
    clean_nodes = import(clean);
    reference.push_back(Clock::now() - start);
  }
  Figures m = figures(with_bad);
  Figures c = figures(reference);
  std::printf("import of %d links, %d left out: median %.1f ms, p90 %.1f ms (%zu nodes kept, %d rounds)\n", kLinks,
              kBad, m.median_ms, m.p90_ms, kept, kRounds);
  std::printf("the same list without them: median %.1f ms, p90 %.1f ms (%zu nodes)\n", c.median_ms, c.p90_ms,
              clean_nodes);
  std::printf("import with nodes left out / without: %.2f\n", m.median_ms / c.median_ms);
  return kept == clean_nodes ? 0 : 1;
}
