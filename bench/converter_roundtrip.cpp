// One subscription conversion through the converter sidecar, from the call
// to the answer text: a temporary input file, the start of the stand-in in
// a group of its own, reading its output, the kill and reap of the group,
// parsing and rewriting. Beside it, in the same run, a bare start and reap
// of /bin/true through the same runner, which is the floor any sidecar run
// pays on this machine; the difference is the client's own share.
//
// Prints the medians and p90 of both and the difference.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sidecar/conversion.h"
#include "sidecar/sidecar_runner.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 50;

struct Figures {
  double median_ms;
  double p90_ms;
};

Figures figures(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  return {ms(samples[samples.size() / 2]), ms(samples[samples.size() * 9 / 10])};
}

}  // namespace

int main() {
  // No knobs: the stand-in converts for real.
  ::setenv("QUENMOOR_CONVERTER_BEHAVIOUR", "", 1);
  const std::string raw = "trojan://pw@127.0.0.1:8443#bench\n";

  std::vector<Clock::duration> conversion;
  std::vector<Clock::duration> reference;
  for (int i = 0; i < kRounds; ++i) {
    Clock::time_point start = Clock::now();
    qm::Result<std::string> answer = qm::convert_subscription_with(QUENMOOR_CONVERTER_PATH, raw);
    conversion.push_back(Clock::now() - start);
    if (!answer) {
      std::fprintf(stderr, "conversion failed: %s\n", answer.error().describe().c_str());
      return 1;
    }

    start = Clock::now();
    qm::Result<std::string> bare = qm::run_converter(qm::SidecarRun{"/bin/true", {}, qm::kSidecarTimeout, 16});
    reference.push_back(Clock::now() - start);
    if (!bare) {
      std::fprintf(stderr, "/bin/true failed: %s\n", bare.error().describe().c_str());
      return 1;
    }
  }
  Figures c = figures(conversion);
  Figures r = figures(reference);
  std::printf("converter round trip: median %.2f ms, p90 %.2f ms (%d rounds)\n", c.median_ms, c.p90_ms, kRounds);
  std::printf("/bin/true reference:  median %.2f ms, p90 %.2f ms\n", r.median_ms, r.p90_ms);
  std::printf("client and converter share: median %.2f ms\n", c.median_ms - r.median_ms);
  return 0;
}
