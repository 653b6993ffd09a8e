#include "host/bridge_admission.h"

#include <gtest/gtest.h>

namespace qm::host {
namespace {

using Decision = PendingAdmission::Decision;

bool same(const Decision& a, const Decision& b) { return a.admitted == b.admitted && a.evicted == b.evicted; }

std::string text(const Decision& d) {
  return std::string(d.admitted ? "admitted" : "refused") + (d.evicted ? ", evicts " + std::to_string(*d.evicted) : "");
}

// Steps against limits of 4 in all and 2 per source.
TEST(PendingAdmissionTest, ANewcomerTakesThePlaceOfTheLongestIdle) {
  struct Step {
    const char* what;
    std::uint64_t id;
    std::string source;
    bool reserve_short;
    Decision expected;
  };
  PendingAdmission admission(BridgeLimits{.pending = 4, .pending_per_source = 2});
  const Step arrivals[] = {
      {"room for all", 1, "127.0.0.2", false, {true, {}}},
      {"room for all", 2, "127.0.0.2", false, {true, {}}},
      {"its source is full: its own oldest goes", 3, "127.0.0.2", false, {true, 1}},
      {"another source", 4, "127.0.0.1", false, {true, {}}},
      {"a third source fills the table", 5, "127.0.0.3", false, {true, {}}},
      {"the table is full: the oldest of all goes", 6, "127.0.0.4", false, {true, 2}},
  };
  for (const Step& s : arrivals) {
    Decision got = admission.arrive(s.id, s.source, s.reserve_short);
    EXPECT_TRUE(same(got, s.expected)) << s.what << ": " << text(got);
  }
  EXPECT_EQ(admission.size(), 4u);

  // A connection being answered is not idle; one that waits again is the
  // youngest idle one.
  admission.set_idle(3, false);
  admission.set_idle(4, false);
  admission.set_idle(4, true);
  Decision got = admission.arrive(7, "127.0.0.5", false);
  EXPECT_TRUE(same(got, {true, 5})) << text(got);

  // Down to the descriptor reserve, even with room in the table: a place
  // is taken, never added.
  admission.leave(6);
  EXPECT_EQ(admission.size(), 3u);
  got = admission.arrive(8, "127.0.0.6", true);
  EXPECT_TRUE(same(got, {true, 4})) << text(got);
  EXPECT_EQ(admission.size(), 3u);

  // Nothing idle to drop: refused.
  admission.set_idle(7, false);
  admission.set_idle(8, false);
  got = admission.arrive(9, "127.0.0.7", true);
  EXPECT_TRUE(same(got, {false, {}})) << text(got);
  EXPECT_FALSE(admission.holds(9));
  // A source over its share whose own connections are all busy is refused,
  // even though others are idle.
  admission.set_idle(7, true);
  got = admission.arrive(10, "127.0.0.2", false);
  EXPECT_TRUE(same(got, {true, {}})) << "127.0.0.2 holds one place: " << text(got);
  got = admission.arrive(11, "127.0.0.2", false);
  EXPECT_TRUE(same(got, {true, 10})) << text(got);
  admission.set_idle(11, false);
  got = admission.arrive(12, "127.0.0.2", false);
  EXPECT_TRUE(same(got, {false, {}})) << text(got);
}

}  // namespace
}  // namespace qm::host
