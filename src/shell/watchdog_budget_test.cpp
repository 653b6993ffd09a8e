/*
 * Checks the restart budget without files or a real clock: first the decision after a crash, as a
 * function of stored times and a fixed present, then the JSON text, read strictly and written
 * compactly. Two tables drive most of the cases, and each row runs under its own trace so that a
 * failure names its row.
 */
#include "shell/watchdog_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::watchdog {
namespace {

using std::chrono::seconds;
// Far larger than the 600 s window, so differences such as kNow - 601 cannot wrap below zero in
// the unsigned type.
constexpr std::uint64_t kNow = 1'800'000'000;

struct DecisionCase {
  const char* name;
  std::vector<std::uint64_t> stored;
  CrashVerdict verdict;
  std::vector<std::uint64_t> saved;
  seconds delay;
};

TEST(DecideAfterCrashTest, Table) {
  // The rows at 599 and 600 s pin the edge of the window. With kNow - 600, kNow - 20 and kNow - 10
  // stored, the first has age 600 and is dropped, two remain, and the delay is 1 << 2 = 4 s; at
  // 599 all three count and the budget is spent.
  const DecisionCase cases[] = {
      {"empty budget: first relaunch after 1 s", {}, CrashVerdict::kRelaunch, {kNow}, seconds(1)},
      {"one recent: 2 s", {kNow - 10}, CrashVerdict::kRelaunch, {kNow - 10, kNow}, seconds(2)},
      {"two recent: 4 s", {kNow - 20, kNow - 10}, CrashVerdict::kRelaunch, {kNow - 20, kNow - 10, kNow}, seconds(4)},
      {"three recent: spent, kept as they are",
       {kNow - 30, kNow - 20, kNow - 10},
       CrashVerdict::kBudgetSpent,
       {kNow - 30, kNow - 20, kNow - 10},
       seconds(0)},
      {"599 s old still counts", {kNow - 599, kNow - 20, kNow - 10}, CrashVerdict::kBudgetSpent,
       {kNow - 599, kNow - 20, kNow - 10}, seconds(0)},
      {"600 s old is dropped", {kNow - 600, kNow - 20, kNow - 10}, CrashVerdict::kRelaunch,
       {kNow - 20, kNow - 10, kNow}, seconds(4)},
      {"all old: a fresh budget", {1, 2, kNow - 601, kNow - 600}, CrashVerdict::kRelaunch, {kNow}, seconds(1)},
      {"a time in the future counts as 0 s old", {kNow + 5000}, CrashVerdict::kRelaunch, {kNow + 5000, kNow},
       seconds(2)},
      {"more than three recent: spent", {kNow - 4, kNow - 3, kNow - 2, kNow - 1}, CrashVerdict::kBudgetSpent,
       {kNow - 4, kNow - 3, kNow - 2, kNow - 1}, seconds(0)},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    CrashDecision d = decide_after_crash(c.stored, kNow);
    EXPECT_EQ(d.verdict, c.verdict);
    // Compares order too: kept times stay in their stored order and the new one comes last.
    EXPECT_EQ(d.crashes_to_save, c.saved);
    // A spent budget leads to no relaunch, so its delay carries no meaning and is not compared.
    if (c.verdict == CrashVerdict::kRelaunch) {
      EXPECT_EQ(d.delay, c.delay);
    }
  }
}

TEST(DecideAfterCrashTest, AClockBefore1970SeesEveryTimeAsFresh) {
  // Neither 5 nor 6 lies before 0, so both get age 0 instead of a wrapped difference. Two kept
  // times give 4 s.
  CrashDecision d = decide_after_crash({5, 6}, 0);
  EXPECT_EQ(d.verdict, CrashVerdict::kRelaunch);
  EXPECT_EQ(d.delay, seconds(4));
}

struct ParseCase {
  const char* text;
  bool ok;
  std::vector<std::uint64_t> crashes;
  const char* error_part;  // a piece of the error text
};

TEST(ParseBudgetTest, StrictReading) {
  // 18446744073709551615 is the largest unsigned 64-bit value and is accepted; one more is
  // refused. 1e3 is refused although it equals 1000, because the written form must be an integer.
  const ParseCase cases[] = {
      {R"({"crashes":[]})", true, {}, ""},
      {R"({"crashes":[1,18446744073709551615]})", true, {1, 18446744073709551615ull}, ""},
      {R"( {"crashes" : [ 7 ] , "note":"other members are ignored"} )", true, {7}, ""},
      {R"({})", false, {}, "missing field `crashes`"},
      {R"([])", false, {}, "expected struct Budget"},
      {R"("crashes")", false, {}, "expected struct Budget"},
      {R"({"crashes":null})", false, {}, "expected a sequence"},
      {R"({"crashes":{"a":1}})", false, {}, "expected a sequence"},
      {R"({"crashes":[-1]})", false, {}, "expected u64"},
      {R"({"crashes":[1.5]})", false, {}, "expected u64"},
      {R"({"crashes":[1e3]})", false, {}, "expected u64"},
      {R"({"crashes":["1"]})", false, {}, "expected u64"},
      {R"({"crashes":[null]})", false, {}, "expected u64"},
      {R"({"crashes":[18446744073709551616]})", false, {}, "expected u64"},
      {R"({"crashes":[1],"crashes":[]})", false, {}, "duplicate member"},
      {"\xEF\xBB\xBF{\"crashes\":[]}", false, {}, ""},
      {R"({"crashes":[]} x)", false, {}, ""},
      {R"({"crashes":[)", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Budget> b = parse_budget(c.text);
    // Stops the whole test on a mismatch, since the lines below read the value or the error that
    // `ok` promises.
    ASSERT_EQ(b.has_value(), c.ok) << (b ? "" : b.error().describe());
    if (c.ok) {
      EXPECT_EQ(b->crashes, c.crashes);
    } else {
      EXPECT_FALSE(b.error().key.empty());
      // parse_budget passes the reader's message on as the error's key, so the expected piece is
      // searched there.
      EXPECT_NE(b.error().key.find(c.error_part), std::string::npos) << b.error().key;
    }
  }
}

TEST(ParseBudgetTest, WrittenFormIsCompactAndReadsBack) {
  EXPECT_EQ(serialize_budget(Budget{}), R"({"crashes":[]})");
  // Includes the 64-bit maximum, which would lose digits if a number passed through a double on
  // the way.
  Budget b{{1, kNow, 18446744073709551615ull}};
  std::string text = serialize_budget(b);
  EXPECT_EQ(text, R"({"crashes":[1,1800000000,18446744073709551615]})");
  Result<Budget> back = parse_budget(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->crashes, b.crashes);
}

}  // namespace
}  // namespace qm::watchdog
