/*
 * Checks that stale changes are refused, failed writes are not counted, competing writers are
 * serialised, and announcements carry the right payload. Each test builds its own StateRevisions
 * or EventHub, so counts start at 0 and no order between tests matters.
 */
#include "host/state_revisions.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/events.h"

namespace qm::host {
namespace {

TEST(StateRevisions, AChangeOnAnOlderRevisionIsRefusedUnrun) {
  StateRevisions revisions;
  int writes = 0;
  auto write = [&]() -> Status {
    ++writes;
    return {};
  };
  ASSERT_EQ(revisions.change(StateDocument::kSubscriptions, 0, write), 1u);
  // The first change moved the count to 1, so basis 0 is now stale.
  Result<std::uint64_t> stale = revisions.change(StateDocument::kSubscriptions, 0, write);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().key, "native.stateChanged");
  EXPECT_EQ(writes, 1) << "a refused change writes nothing";
  EXPECT_EQ(revisions.change(StateDocument::kSubscriptions, std::nullopt, write), 2u) << "no basis: not checked";
  EXPECT_EQ(revisions.current(StateDocument::kProfile), 0u) << "each document counts its own changes";
}

TEST(StateRevisions, AFailedWriteCountsNothing) {
  StateRevisions revisions;
  // The basis matches, so the write does run, and its own error key must come back rather than
  // "native.stateChanged".
  Result<std::uint64_t> failed =
      revisions.change(StateDocument::kNetwork, 0, []() -> Status { return fail("native.commandFailed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "native.commandFailed");
  EXPECT_EQ(revisions.current(StateDocument::kNetwork), 0u);
  // Basis 0 still holds after the failure, so a page could try again without reading anew.
  EXPECT_TRUE(expect_revision(revisions, StateDocument::kNetwork, 0));
}

TEST(StateRevisions, OfTwoPagesChangingOnTheSameRevisionOneWins) {
  StateRevisions revisions;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> won = 0;
  std::vector<std::thread> pages;
  for (int i = 0; i < 8; ++i) {
    pages.emplace_back([&] {
      // All eight threads name revision 0. Whichever locks first moves it to 1, and the other
      // seven are refused before their write runs.
      Result<std::uint64_t> done = revisions.change(StateDocument::kRuleSets, 0, [&]() -> Status {
        // A previous value other than 0 means another write is still inside; the yield below gives
        // such an overlap a chance to show.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        return {};
      });
      if (done) ++won;
    });
  }
  for (std::thread& page : pages) page.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(revisions.current(StateDocument::kRuleSets), 1u);
}

TEST(StateRevisions, AnAnnouncementCarriesTheRevisionAndWhatTheOwnerAdds) {
  EventHub events;
  std::vector<std::pair<std::string, Json>> seen;
  // The observer must run before announce_state returns, because seen is read straight after the
  // two calls.
  events.observe([&](const std::string& event, const Json& payload) { seen.emplace_back(event, payload); });
  announce_state(events, StateDocument::kSettings, 7, Json{{"key", "locale"}});
  announce_state(events, StateDocument::kNetwork, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "state://settings");
  EXPECT_EQ(seen[0].second, (Json{{"revision", 7}, {"key", "locale"}}));
  EXPECT_EQ(seen[1].first, "state://network");
  EXPECT_EQ(seen[1].second, (Json{{"revision", 2}}));

  StateRevisions revisions;
  // Advancing a single document shows that each name in the JSON reads its own counter.
  revisions.advance(StateDocument::kProfile);
  EXPECT_EQ(revisions.revisions_json(),
            (Json{{"subscriptions", 0}, {"profile", 1}, {"settings", 0}, {"ruleSets", 0}, {"network", 0}}));
}

}  // namespace
}  // namespace qm::host
