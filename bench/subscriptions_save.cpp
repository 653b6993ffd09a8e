// The cost of one large subscriptions save: a 16 MiB list with 64 records,
// each carrying a distinct 128 KiB "sourceRaw" (so 8 MiB of source copies),
// saved into a fresh data directory, against a plain atomic write of the
// same 16 MiB in the same run. The difference is the parse, the hashing and
// the 64 copy writes.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/atomic_file.h"
#include "subscriptions/subscriptions_store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kRecords = 64;

std::string make_list() {
  qm::Json list = qm::Json::array();
  for (int i = 0; i < kRecords; ++i) {
    std::string source = "vmess://" + std::to_string(i) + "/" + std::string(128 * 1024, 's');
    list.push_back({{"id", std::to_string(i)}, {"name", "sub " + std::to_string(i)}, {"sourceRaw", source},
                    {"raw", std::string(96 * 1024, 'r')}});
  }
  std::string text = list.dump();
  // Pad to exactly the list limit with trailing whitespace, which the store
  // keeps byte for byte.
  if (text.size() < qm::kSubscriptionListLimit) text.resize(qm::kSubscriptionListLimit, ' ');
  return text;
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    f(i);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  std::filesystem::path dir = pattern;
  std::string list = make_list();
  if (list.size() != qm::kSubscriptionListLimit) {
    std::fprintf(stderr, "list is %zu bytes, over the limit\n", list.size());
    return 1;
  }

  bool ok = true;
  double plain = median_ms([&](int round) {
    ok = ok && qm::atomic_write_file(dir / ("plain-" + std::to_string(round)) / "subscriptions.json", list).has_value();
  });
  double save = median_ms([&](int round) {
    ok = ok && qm::save_subscription_sources(dir / ("store-" + std::to_string(round)), list).has_value();
  });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "a write failed\n");
    return 1;
  }
  std::printf("subscriptions save, 16 MiB list, %d sources: %.1f ms (median of %d)\n", kRecords, save, kRounds);
  std::printf("plain atomic write of the same bytes:       %.1f ms\n", plain);
  std::printf("ratio: %.2f\n", save / plain);
  return 0;
}
