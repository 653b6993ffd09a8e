#include "probing/delay_probe.h"

#include <gtest/gtest.h>

namespace qm::probing {
namespace {

using namespace std::chrono_literals;

TEST(DelayBudget, ByHopCount) {
  EXPECT_EQ(delay_budget(1).budget, 6s);
  EXPECT_EQ(delay_budget(1).warm_cap, 2s);
  EXPECT_EQ(delay_budget(2).budget, 60s);
  EXPECT_EQ(delay_budget(2).warm_cap, 10s);
  EXPECT_EQ(delay_budget(7).budget, 60s);
}

// The first page gets half of what is left, the second all of it.
TEST(DelayBudget, AttemptTimeOuts) {
  struct Case {
    Millis remaining;
    int k;
    Millis expected;
  };
  const Case cases[] = {
      {6000ms, 0, 3000ms},   // a direct node's first page
      {60000ms, 0, 30000ms}, // a chained node's first page
      {3000ms, 1, 3000ms},   // the first failed after its full 3 s
      {5900ms, 1, 5900ms},   // the first failed at once
      {1ms, 0, 1ms},         // never below 1 ms
      {0ms, 1, 1ms},
  };
  for (const Case& c : cases) EXPECT_EQ(attempt_timeout(c.remaining, c.k), c.expected) << c.remaining.count();
}

TEST(DelayBudget, MillisecondsAreNeverZero) {
  EXPECT_EQ(delay_millis(0ns), 1u);
  EXPECT_EQ(delay_millis(999'999ns), 1u);
  EXPECT_EQ(delay_millis(1'999'999ns), 1u);
  EXPECT_EQ(delay_millis(2'000'000ns), 2u);
  EXPECT_EQ(delay_millis(std::chrono::hours(24 * 60)), 4'294'967'295u);
}

TEST(ProbeErrors, TimeOutsAndCauses) {
  http::Failure timed_out{http::FailureKind::kTransport, "Operation timed out (https://x)", "Operation timed out",
                          true, false};
  EXPECT_EQ(classify_probe_error(timed_out), "native.probeTimedOut");
  http::Failure refused{http::FailureKind::kTransport, "Connection refused (https://x)", "Connection refused"};
  refused.reason = http::TransportReason::kRefused;
  EXPECT_EQ(classify_probe_error(refused),
            R"({"key":"native.probeFailed","values":{"detail":{"literal":"Connection refused"},"error":"native.transportRefused"}})");
  EXPECT_EQ(probe_status_error(302), R"({"key":"native.probeHttpStatus","values":{"status":"302 Found"}})");
  EXPECT_EQ(probe_status_error(299), R"({"key":"native.probeHttpStatus","values":{"status":"299 <unknown status code>"}})");
}

TEST(ProbeDelayJson, Members) {
  EXPECT_EQ(dump_json(ProbeDelay{12, 40, true}.to_json()), R"({"coldDelay":40,"delay":12,"warmed":true})");
}

}  // namespace
}  // namespace qm::probing
