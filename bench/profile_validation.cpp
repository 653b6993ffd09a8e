// The cost of accepting a large profile: validating it (strict parse, the
// client's rewrite, byte-ordered output) and running the configuration policy
// over it, for a profile of 2,048 outbounds padded to about 8 MiB. The
// reference is a plain strict parse of the same text in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "settings/network_settings.h"
#include "settings/profile.h"
#include "config_policy/config_policy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

std::string make_profile() {
  qm::Json outbounds = qm::Json::array();
  std::string padding(3900, 'p');
  for (int i = 0; i < 2048; ++i) {
    outbounds.push_back({{"type", "shadowsocks"},
                         {"tag", "node-" + std::to_string(i)},
                         {"server", "127.0.0.1"},
                         {"server_port", 10000 + i},
                         {"method", "aes-256-gcm"},
                         {"password", padding}});
  }
  qm::Json profile = {
      {"inbounds", qm::Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}})},
      {"outbounds", outbounds},
      {"route", {{"final", "node-0"}}},
      {"log", {{"level", "info"}}}};
  return profile.dump();
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  std::string text = make_profile();
  qm::NetworkSettings settings;
  bool ok = true;
  double parse = median_ms([&] { ok &= qm::parse_json_strict(text).has_value(); });
  double validate = median_ms([&] { ok &= qm::validate_core_config_text(text, settings).has_value(); });
  qm::Json doc = *qm::parse_json_strict(text);
  double guard = median_ms([&] { ok &= qm::reject_forbidden_options(doc).has_value(); });
  std::printf("profile: %zu bytes, 2048 outbounds%s\n", text.size(), ok ? "" : " (REFUSED: check the fixture)");
  std::printf("strict parse (reference): %.1f ms\n", parse);
  std::printf("validate profile:         %.1f ms  (%.2fx the parse)\n", validate, validate / parse);
  std::printf("configuration policy:     %.1f ms  (%.2fx the parse)\n", guard, guard / parse);
  return ok ? 0 : 1;
}
