/*
 * Checks how a connection's start time outlives the disconnect of a switch: carry_session stores
 * it with a deadline, and adopt_session hands it to a connect that comes in time.
 */
#include "connection/carried_session.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(CarriedSessionTest, OnlyTheDisconnectOfASwitchHandsOnAConnectionThatWasUp) {
  const MonotonicTime up = MonotonicTime{} + 1h;
  const MonotonicTime now = up + 5min;
  std::optional<CarriedSession> carried = carry_session(SessionEnd::kCarry, up, now);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->connected_at, up);
  // The window counts from the disconnect, not from the connection's start, so five minutes of
  // uptime take nothing off it.
  EXPECT_EQ(carried->until, now + kCarryWindow);
  EXPECT_FALSE(carry_session(SessionEnd::kEnd, up, now)) << "a plain disconnect ends the session";
  EXPECT_FALSE(carry_session(SessionEnd::kCarry, std::nullopt, now)) << "nothing was up to carry";
}

TEST(CarriedSessionTest, TheNextConnectTakesTheSessionOverOnlyWithinTheWindow) {
  const MonotonicTime up = MonotonicTime{} + 1h;
  const MonotonicTime left = up + 5min;
  const std::optional<CarriedSession> carried = carry_session(SessionEnd::kCarry, up, left);
  // The deadline itself still counts: a connect exactly kCarryWindow after the disconnect gets the
  // original start time, one a millisecond later gets nullopt, as does one with nothing carried.
  struct Case {
    std::optional<CarriedSession> carried;
    MonotonicTime connect;
    std::optional<MonotonicTime> expected;
  } cases[] = {
      {carried, left, up},
      {carried, left + kCarryWindow, up},
      {carried, left + kCarryWindow + 1ms, std::nullopt},
      {std::nullopt, left, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adopt_session(c.carried, c.connect), c.expected)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.connect - left).count() << " ms after";
  }
}

}  // namespace
}  // namespace qm
