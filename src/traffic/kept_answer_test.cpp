// Reading each answer against the one kept before it must come to exactly
// what reading it whole and applying it does: the same lists, the same
// records, the same answers to the page, the same refusals.

#include <gtest/gtest.h>

#include "testing/io_thread.h"
#include "traffic/connections_monitor.h"
#include "traffic/connections_reader.h"

namespace qm::traffic {
namespace {

using namespace std::chrono_literals;

// A connection as the core writes it; `head` replaces the `{"id":"<id>"`
// it begins with when given.
std::string object(const std::string& id, const std::string& up, const std::string& down, const std::string& start,
                   const std::string& host = "h.test", const std::string& head = "") {
  // `up` and `down` are pasted in as text, not as numbers, so that a case can write what no number
  // type would print, such as "0301", "7e1" or nothing. `head` ends with the id's closing quote,
  // as the next piece begins with a comma.
  return (head.empty() ? R"({"id":")" + id + '"' : head) +
         R"(,"metadata":{"network":"tcp","host":")" + host +
         R"(","processPath":"/usr/bin/curl","inboundName":"mixed-in"},"upload":)" + up + R"(,"download":)" + down +
         R"(,"start":")" + start + R"(","chains":["n1","select"],"rule":"final","rulePayload":""})";
}

// `objects` may be empty, which gives an empty array; a comma goes before each object but the
// first.
std::string answer(const std::vector<std::string>& objects, const std::string& totals = "7") {
  std::string out = R"({"uploadTotal":)" + totals + R"(,"downloadTotal":9,"connections":[)";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i ? "," : "") + objects[i];
  return out + "]}";
}

// One answer of the sequence; `readable` says whether both ways of reading have to accept it.
struct Poll {
  std::string note;
  std::string body;
  bool readable;
};

// The polls form one sequence: each is read against what the earlier ones left behind, so moving
// or removing one changes what the later ones test.
TEST(KeptAnswer, ReadingAgainstTheAnswerBeforeMatchesReadingItWhole) {
  // The id still leads, so the kept record is found, but "download" now stands before "upload" and
  // the bytes no longer line up with the kept ones.
  const std::string a_reordered =
      R"({"id":"a","metadata":{"network":"tcp","host":"h.test","processPath":"/usr/bin/curl","inboundName":"mixed-in"},)"
      R"("download":70,"upload":300,"start":"2024-01-01T00:00:03Z","chains":["n1","select"],"rule":"final","rulePayload":""})";
  // The id comes after other members, so it is not known until the object has been read. In the
  // polls before, the same connection began with its id.
  const std::string d_inside =
      R"({"metadata":{"host":"d.test"},"upload":5,"id":"d","download":5,"start":"2024-01-01T00:00:09Z"})";
  // The escaped id decodes to "e1", and the spaces around "f" keep its object from beginning with
  // the exact bytes of kLeadingId; neither can be looked up ahead of reading, and both come back
  // unchanged in the next poll. The unreadable answers spoil mostly the numbers, the one part of a
  // kept object that is not compared byte by byte. Of the two largest values, 18446744073709551615
  // must pass and 18446744073709551616 must not.
  const Poll polls[] = {
      {"first answer",
       answer({object("a", "1", "2", "2024-01-01T00:00:03Z"), object("b", "9", "9", "2024-01-01T00:00:02Z"),
               object("c", "5", "5", "2024-01-01T00:00:01Z")}),
       true},
      {"counters grow and get longer, c ends, d starts",
       answer({object("b", "9", "10", "2024-01-01T00:00:02Z"), object("a", "100", "2", "2024-01-01T00:00:03Z"),
               object("d", "0", "0", "2024-01-01T00:00:04Z")}),
       true},
      {"a stands still, b's host is learnt",
       answer({object("a", "100", "2", "2024-01-01T00:00:03Z"),
               object("b", "9", "10", "2024-01-01T00:00:02Z", "b.test"),
               object("d", "0", "0", "2024-01-01T00:00:04Z")}),
       true},
      {"a's members in another order, d's id inside, b shorter numbers",
       answer({a_reordered, d_inside, object("b", "9", "1", "2024-01-01T00:00:02Z", "b.test")}), true},
      {"a twice, an escaped id, white space, a start that moved",
       answer({object("a", "301", "70", "2024-01-01T00:00:03Z"), object("a", "302", "70", "2024-01-01T00:00:03Z"),
               object("e1", "1", "1", "2024-01-01T00:00:05Z", "h.test", R"({"id":"e\u0031")"),
               object("f", "1", "1", "2024-01-01T00:00:06Z", "h.test", R"({ "id" : "f")"),
               object("b", "9", "1", "2024-01-01T00:00:01Z", "b.test"), d_inside}),
       true},
      {"the same again, all of it kept",
       answer({object("a", "301", "70", "2024-01-01T00:00:03Z"), object("a", "302", "70", "2024-01-01T00:00:03Z"),
               object("e1", "1", "1", "2024-01-01T00:00:05Z", "h.test", R"({"id":"e\u0031")"),
               object("f", "1", "1", "2024-01-01T00:00:06Z", "h.test", R"({ "id" : "f")"),
               object("b", "9", "1", "2024-01-01T00:00:01Z", "b.test"), d_inside}),
       true},
      {"a kept object with a leading zero",
       answer({object("a", "0301", "70", "2024-01-01T00:00:03Z")}), false},
      {"with a sign", answer({object("a", "-301", "70", "2024-01-01T00:00:03Z")}), false},
      {"with a fraction", answer({object("a", "301.5", "70", "2024-01-01T00:00:03Z")}), false},
      {"with an exponent", answer({object("a", "301", "7e1", "2024-01-01T00:00:03Z")}), false},
      {"past 64 bits", answer({object("a", "18446744073709551616", "70", "2024-01-01T00:00:03Z")}), false},
      {"no digits", answer({object("a", "", "70", "2024-01-01T00:00:03Z")}), false},
      {"cut short inside a kept object",
       answer({object("a", "301", "70", "2024-01-01T00:00:03Z")}).substr(0, 90), false},
      {"more after the answer", answer({object("a", "301", "70", "2024-01-01T00:00:03Z")}) + "{}", false},
      {"a kept object repeated without a comma",
       R"({"uploadTotal":1,"downloadTotal":2,"connections":[)" + object("a", "1", "1", "2024-01-01T00:00:03Z") +
           object("a", "1", "1", "2024-01-01T00:00:03Z") + "]}",
       false},
      {"the biggest counter", answer({object("a", "18446744073709551615", "70", "2024-01-01T00:00:03Z")}), true},
      {"back again with a new one",
       answer({object("a", "18446744073709551615", "71", "2024-01-01T00:00:03Z"),
               object("g", "3", "3", "2024-01-01T00:00:03Z")}),
       true},
      {"none", answer({}), true},
      {"null", R"({"uploadTotal":1,"downloadTotal":2,"connections":null})", true},
      {"all new", answer({object("a", "1", "1", "2024-01-01T00:00:03Z")}, "8"), true},
  };

  MonitorData kept;   // applies each body against the kept answer
  MonitorData whole;  // reads each body whole and applies the frame
  const ControllerAccess core{4000, std::string(64, 'a')};
  // Both sides follow the same core from the start, so their sessions and revisions can be
  // compared.
  reset_connections_monitor(kept, core);
  reset_connections_monitor(whole, core);
  MonotonicTime now{100s};
  for (const Poll& poll : polls) {
    SCOPED_TRACE(poll.note);
    // Taken before the answer is applied, so the second view below is asked for from the state of
    // the poll before. One mark serves both sides, since their revisions have to agree.
    ViewMark mark{whole.session, whole.revision};
    // Both sides get the same time; otherwise values worked out from it could differ without any
    // fault in the reading.
    now += 1s;
    Status applied = apply_connections_answer(kept, poll.body, now);
    Result<Frame> frame = read_connections_frame(poll.body);
    // Asserted, not just expected: once one side has taken an answer the other refused, the
    // remaining polls would compare unrelated states.
    ASSERT_EQ(applied.has_value(), poll.readable);
    ASSERT_EQ(frame.has_value(), poll.readable);
    if (frame) {
      process_connections(whole, std::move(*frame), now);
    } else {
      // Recorded on both sides alike, so that the error, the revision and the views can be
      // compared after a refused answer too.
      record_poll_failure(kept, "native.connectionsDataInvalid");
      record_poll_failure(whole, "native.connectionsDataInvalid");
    }
    EXPECT_EQ(kept.active, whole.active);
    EXPECT_EQ(kept.closed, whole.closed);
    EXPECT_EQ(kept.revision, whole.revision);
    EXPECT_EQ(kept.upload_total, whole.upload_total);
    EXPECT_EQ(kept.error, whole.error);
    // The rows written for one poll are carried to the next by one path
    // and written anew by the other.
    EXPECT_EQ(connections_view(kept).text, connections_view(whole).text);
    // The view from the earlier mark is compared as well as the full one.
    EXPECT_EQ(connections_view(kept, mark).text, connections_view(whole, mark).text);
  }
}

// Only objects that differ from the kept ones are read into records.
TEST(KeptAnswer, OnlyChangedObjectsAreReadAgain) {
  MonitorData m;
  reset_connections_monitor(m, ControllerAccess{4000, std::string(64, 'a')});
  // Puts a, b and c at positions 0, 1 and 2, the numbers `earlier` refers to below.
  ASSERT_TRUE(apply_connections_answer(
      m, answer({object("a", "1", "1", "2"), object("b", "1", "1", "1"), object("c", "1", "1", "0")}), MonotonicTime{}));
  // Four cases in one answer: a has only a longer counter, b has another host, d is new, and c has
  // moved to the end with a longer counter.
  Result<ConnectionsAnswer> next = read_connections_answer(
      answer({object("a", "10", "1", "2"), object("b", "1", "1", "1", "b.test"), object("d", "1", "1", "3"),
              object("c", "1", "12345", "0")}),
      m.kept);
  ASSERT_TRUE(next);
  std::vector<std::pair<std::uint32_t, bool>> seen;  // earlier position, read in full
  for (const AnswerItem& item : next->items) seen.emplace_back(item.earlier, item.record != AnswerItem::kNone);
  // a and c are matched to positions 0 and 2 without a record, b is matched to 1 but read in full,
  // and d has no earlier position.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, bool>>{{0, false}, {1, true}, {AnswerItem::kNone, true}, {2, false}}));
  // The counter comes from the new text even though c got no record, and five digits where there
  // was one do not prevent the match.
  EXPECT_EQ(next->items[3].download, 12345u);
  // The records of b and d.
  EXPECT_EQ(next->records.size(), 2u);
}

// The running client's poll: the body is read under the monitor's lock, and
// one that cannot be read is recorded as such, the lists kept.
TEST(KeptAnswer, ThePollOfABodyRecordsAnUnreadableOneAsInvalidData) {
  ConnectionsMonitor monitor;
  ConnectionsWatch watch;
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", true, 1));
  const ControllerAccess core{4000, std::string(64, 'a')};
  // A good answer, one that ends after its first brace, and a good one in which a's upload has
  // gone from 1 to 5.
  std::vector<std::string> bodies = {answer({object("a", "1", "1", "2024")}), "{", answer({object("a", "5", "1", "2024")})};
  std::size_t fetched = 0;
  ReaderHooks hooks;
  hooks.snapshot = [&]() -> Result<std::optional<ControllerAccess>> { return std::optional<ControllerAccess>(core); };
  hooks.window_visible = []() -> boost::asio::awaitable<bool> { co_return true; };
  // With `fetch_body` set the poll has to use that hook; a call to this one fails the test.
  hooks.fetch = [](const ControllerAccess&, std::vector<Connection>) -> boost::asio::awaitable<Result<Frame>> {
    ADD_FAILURE() << "the body is fetched instead";
    co_return Frame{};
  };
  hooks.fetch_body = [&](const ControllerAccess&) -> boost::asio::awaitable<Result<std::string>> {
    // Each poll takes the next body. There are three, so a fourth poll would read past the end.
    co_return bodies[fetched++];
  };
  MonotonicTime now{1s};
  // Every call moves the clock on by a second. The polls read 2 s, 3 s and 4 s as long as each
  // asks once, the one with the unreadable body included; the speed checked at the end depends on
  // that.
  hooks.now = [&] { return now += 1s; };
  test::IoThread io;

  ASSERT_EQ(io.run(poll_connections_once(monitor, watch, hooks)), PollResult::kPolled);
  ASSERT_EQ(io.run(poll_connections_once(monitor, watch, hooks)), PollResult::kPolled);
  {
    // The block releases the lock before the third poll, which takes it itself.
    auto m = monitor.data.lock();
    EXPECT_EQ(m->error, "native.connectionsDataInvalid");
    // The connection from the first answer is still there with its old counter, next to the error.
    ASSERT_EQ(m->active.size(), 1u);
    EXPECT_EQ(m->active[0].upload, 1u);
  }
  ASSERT_EQ(io.run(poll_connections_once(monitor, watch, hooks)), PollResult::kPolled);
  auto m = monitor.data.lock();
  // A good answer clears the error left by the one before.
  EXPECT_FALSE(m->error);
  ASSERT_EQ(m->active.size(), 1u);
  EXPECT_EQ(m->active[0].upload_speed, 2u) << "4 bytes over the 2 s since the last good answer";
}

}  // namespace
}  // namespace qm::traffic
