#include "traffic/connections_monitor.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qm::traffic {
namespace {

using namespace std::chrono_literals;

Connection conn(std::string id, std::uint64_t up, std::uint64_t down, std::string start = "2024") {
  Connection c;
  c.id = std::move(id);
  c.upload = up;
  c.download = down;
  c.start = std::move(start);
  return c;
}

Frame frame_of(std::vector<Connection> connections, std::uint64_t up_total = 0, std::uint64_t down_total = 0) {
  return Frame{up_total, down_total, std::move(connections)};
}

const ControllerAccess kCoreA{4000, std::string(64, 'a')};
const ControllerAccess kCoreB{4000, std::string(64, 'b')};

MonitorData following(const ControllerAccess& endpoint) {
  MonitorData m;
  reset_connections_monitor(m, endpoint);
  return m;
}

TEST(ConnectionsMonitor, SpeedsComeFromTheGrowthBetweenTwoAnswers) {
  MonitorData m = following(kCoreA);
  MonotonicTime t0{std::chrono::seconds(100)};
  process_connections(m, frame_of({conn("a", 1000, 5000), conn("b", 10, 10)}), t0);
  for (const Connection& c : m.active) EXPECT_EQ(c.upload_speed, 0u) << "a session's first answer has no speed";

  process_connections(m, frame_of({conn("a", 4000, 4000), conn("b", 10, 10), conn("c", 50, 50)}), t0 + 1500ms);
  auto find = [&](const std::string& id) {
    for (const Connection& c : m.active) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << id;
    return Connection{};
  };
  EXPECT_EQ(find("a").upload_speed, 2000u);
  EXPECT_EQ(find("a").download_speed, 0u) << "a counter that went down";
  EXPECT_EQ(find("c").upload_speed, 0u) << "seen for the first time";
  EXPECT_EQ(byte_speed(0, UINT64_MAX, 1e-9), UINT64_MAX);
  EXPECT_EQ(byte_speed(0, 7, 2.0), 3u);
}

TEST(ConnectionsMonitor, SortsByStartDescendingThenIdAndAPrefixComesAfter) {
  MonitorData m = following(kCoreA);
  process_connections(m,
                      frame_of({conn("b", 0, 0, "2024-01-01"), conn("a", 0, 0, "2024-01-01"),
                                conn("z", 0, 0, "2024-01-01T1"), conn("y", 0, 0, "2023")}),
                      MonotonicTime{});
  std::vector<std::string> order;
  for (const Connection& c : m.active) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "b", "y"}));

  // Texts that agree well past their shared start, shorter ones, and zero
  // bytes: the order is the plain byte order all the same.
  using namespace std::string_literals;
  process_connections(m,
                      frame_of({conn("1", 0, 0, "ab0123456788"), conn("2", 0, 0, "x"), conn("3", 0, 0, "a"),
                                conn("4", 0, 0, "a\0"s), conn("5", 0, 0, ""), conn("6", 0, 0, "ab0123456789"),
                                conn("7", 0, 0, "a\0\0b"s)}),
                      MonotonicTime{1s});
  order.clear();
  for (const Connection& c : m.active) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "6", "1", "7", "4", "3", "5"}));
}

TEST(ConnectionsMonitor, EndedConnectionsGoToTheFrontOfAClosedListOfAtMost500) {
  MonitorData m = following(kCoreA);
  std::vector<Connection> many;
  for (int i = 0; i < 600; ++i) many.push_back(conn("c" + std::to_string(i), 1, 1));
  process_connections(m, frame_of(many), MonotonicTime{});
  process_connections(m, frame_of({conn("late", 1, 1)}), MonotonicTime{1s});
  EXPECT_EQ(m.closed.size(), 500u);
  process_connections(m, frame_of({}), MonotonicTime{2s});
  EXPECT_EQ(m.closed.front().id, "late");
  EXPECT_EQ(m.closed.size(), 500u);
}

// Thousands of ids in another order each time, some ended and some new:
// every kept one finds its previous counters, whatever the id looks like.
TEST(ConnectionsMonitor, EveryIdOfALargeListFindsItsPreviousAnswer) {
  MonitorData m = following(kCoreA);
  auto id_of = [](int i) {
    return i % 3 == 0 ? std::to_string(i) : std::string(static_cast<std::size_t>(i % 50), 'x') + std::to_string(i);
  };
  std::vector<Connection> first;
  for (int i = 0; i < 3000; ++i) first.push_back(conn(id_of(i), 100, 0));
  process_connections(m, frame_of(first), MonotonicTime{});
  std::vector<Connection> second;
  for (int i = 3999; i >= 1000; --i) second.push_back(conn(id_of(i), 100 + static_cast<std::uint64_t>(i), 0));
  process_connections(m, frame_of(second), MonotonicTime{1s});
  ASSERT_EQ(m.active.size(), 3000u);
  for (const Connection& c : m.active) {
    int i = std::stoi(c.id.substr(c.id.find_first_not_of('x')));
    EXPECT_EQ(c.upload_speed, i < 3000 ? static_cast<std::uint64_t>(i) : 0u) << c.id;
  }
  EXPECT_EQ(m.closed.size(), 500u) << "1,000 ended";
}

// Ids are meant to be unique; when the core repeats one, each previous
// record is matched once at most, and a repeated old one counts as ended.
TEST(ConnectionsMonitor, ARepeatedIdIsMatchedOnce) {
  MonitorData m = following(kCoreA);
  process_connections(m, frame_of({conn("a", 10, 0, "2"), conn("a", 20, 0, "1")}), MonotonicTime{});
  process_connections(m, frame_of({conn("a", 15, 0, "4"), conn("a", 30, 0, "3")}), MonotonicTime{1s});
  ASSERT_EQ(m.active.size(), 2u);
  EXPECT_EQ(m.active[0].upload_speed, 5u) << "against the first old record";
  EXPECT_EQ(m.active[1].upload_speed, 0u) << "the first old record is taken";
  ASSERT_EQ(m.closed.size(), 1u);
  EXPECT_EQ(m.closed.front().upload, 20u);
}

// The records a poll no longer lists are set aside for the next read; what
// is read into them is the next answer alone.
TEST(ConnectionsMonitor, TheNextAnswerIsReadIntoTheRecordsSetAside) {
  MonitorData m = following(kCoreA);
  process_connections(m, frame_of({conn("a", 1, 1), conn("b", 1, 1)}), MonotonicTime{});
  process_connections(m, frame_of({conn("a", 2, 2)}), MonotonicTime{1s});
  EXPECT_FALSE(m.reusable.empty());
  Result<Frame> next = read_connections_frame(
      R"({"uploadTotal":1,"downloadTotal":2,"connections":[{"id":"a","metadata":{},"upload":4,"download":2,"start":"s"}]})",
      std::move(m.reusable));
  ASSERT_TRUE(next);
  process_connections(m, std::move(*next), MonotonicTime{2s});
  ASSERT_EQ(m.active.size(), 1u);
  EXPECT_EQ(m.active[0].upload_speed, 2u);
  EXPECT_EQ(m.active[0].start, "s");
  ASSERT_EQ(m.closed.size(), 1u);
  EXPECT_EQ(m.closed.front().id, "b");
}

TEST(ConnectionsMonitor, ACoreThatStopsOrRestartsIsSeenInTheLists) {
  MonitorData m = following(kCoreA);
  EXPECT_EQ(m.session, 1u);
  EXPECT_TRUE(m.running);
  process_connections(m, frame_of({conn("a", 5, 5)}, 100, 200), MonotonicTime{});
  record_poll_failure(m, "native.connectionsUnavailable");
  EXPECT_EQ(m.error, "native.connectionsUnavailable");
  EXPECT_EQ(m.active.size(), 1u) << "a failed poll keeps the lists";

  reset_connections_monitor(m, kCoreA);
  EXPECT_EQ(m.error, "native.connectionsUnavailable") << "the same endpoint changes nothing";

  reset_connections_monitor(m, std::nullopt);  // the core stopped
  EXPECT_FALSE(m.running);
  EXPECT_TRUE(m.active.empty());
  ASSERT_EQ(m.closed.size(), 1u);
  EXPECT_EQ(m.closed.front().id, "a");
  EXPECT_EQ(m.session, 1u);
  EXPECT_EQ(m.upload_total, 100u) << "totals stay when the core goes";
  EXPECT_FALSE(m.error);

  reset_connections_monitor(m, kCoreB);  // a new core
  EXPECT_EQ(m.session, 2u);
  EXPECT_TRUE(m.running);
  EXPECT_TRUE(m.closed.empty());
  EXPECT_EQ(m.upload_total, 0u);
  EXPECT_FALSE(m.previous_sample);
}

TEST(ConnectionsMonitor, AnotherCoreOfTheSameConnectionCarriesItsTotalsOn) {
  const MonotonicTime up = MonotonicTime{} + 5s;
  MonitorData m;
  // Followed from the connection's first moments, before it counted as up.
  reset_connections_monitor(m, kCoreA, std::nullopt);
  reset_connections_monitor(m, kCoreA, up);
  process_connections(m, frame_of({conn("a", 5, 5)}, 100, 200), MonotonicTime{});

  // A mode switch: the core goes and another starts for the same connection.
  reset_connections_monitor(m, std::nullopt, up);
  reset_connections_monitor(m, kCoreB, up);
  EXPECT_EQ(m.upload_total, 100u);
  EXPECT_EQ(m.download_total, 200u);
  EXPECT_TRUE(m.closed.empty()) << "the lists are the new core's";
  process_connections(m, frame_of({conn("b", 1, 1)}, 7, 9), MonotonicTime{} + 1s);
  EXPECT_EQ(m.upload_total, 107u);
  EXPECT_EQ(m.download_total, 209u);
  EXPECT_EQ(connections_view_json(m)["uploadTotal"], 107u);

  // The next connect is another connection: its totals start afresh.
  reset_connections_monitor(m, kCoreA, up + 60s);
  EXPECT_EQ(m.upload_total, 0u);
  process_connections(m, frame_of({}, 3, 4), MonotonicTime{} + 61s);
  EXPECT_EQ(m.upload_total, 3u);
  EXPECT_EQ(m.download_total, 4u);
}

TEST(ConnectionsMonitor, AFailedPollZeroesSpeedsAndTheNextGoodOneClearsTheError) {
  MonitorData m = following(kCoreA);
  process_connections(m, frame_of({conn("a", 0, 0)}), MonotonicTime{});
  process_connections(m, frame_of({conn("a", 100, 0)}), MonotonicTime{1s});
  EXPECT_EQ(m.active[0].upload_speed, 100u);
  record_poll_failure(m, "native.connectionsDataInvalid");
  EXPECT_EQ(m.active[0].upload_speed, 0u);
  process_connections(m, frame_of({conn("a", 300, 0)}), MonotonicTime{2s});
  EXPECT_FALSE(m.error);
  EXPECT_EQ(m.active[0].upload_speed, 200u);
}

TEST(ConnectionsMonitor, TheInitialViewIsEmpty) {
  EXPECT_EQ(connections_view_json(MonitorData{}),
            Json::parse(R"({"session":0,"revision":0,"running":false,"error":null,"uploadTotal":0,"downloadTotal":0,)"
                        R"("active":[],"closed":[]})"));
}

// The ids of a view's list: "numbers" for a row sent as its numbers,
// "held" for one sent as its id alone.
std::vector<std::string> listed(const Json& list) {
  std::vector<std::string> out;
  for (const Json& row : list) {
    if (row.is_object()) out.push_back(row["id"].get<std::string>());
    if (row.is_array()) out.push_back(row[0].get<std::string>() + " numbers");
    if (row.is_string()) out.push_back(row.get<std::string>() + " held");
  }
  return out;
}

TEST(ConnectionsMonitor, AViewSinceAMarkSendsTheRowsThePageHasShort) {
  MonitorData m = following(kCoreA);
  process_connections(m, frame_of({conn("a", 10, 20, "1"), conn("b", 1, 1, "2")}), MonotonicTime{});
  Json first = connections_view_json(m);
  ViewMark mark{first["session"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>()};

  // b ends, c starts, a grows.
  process_connections(m, frame_of({conn("a", 30, 60, "1"), conn("c", 5, 5, "3")}), MonotonicTime{1s});
  Json delta = connections_view_json(m, mark);
  EXPECT_GT(delta["revision"].get<std::uint64_t>(), mark.revision);
  EXPECT_EQ(listed(delta["active"]), (std::vector<std::string>{"c", "a numbers"}));
  EXPECT_EQ(delta["active"][1], Json::parse(R"(["a",30,60,20,40])")) << "id, upload, download and the two speeds";
  EXPECT_EQ(listed(delta["closed"]), (std::vector<std::string>{"b"})) << "closed after the mark: whole";
  EXPECT_EQ(delta["active"][0], connections_view_json(m)["active"][0]);

  // c grows; a stands still, its speeds fall to 0: a change, then none.
  ViewMark later{mark.session, delta["revision"].get<std::uint64_t>()};
  process_connections(m, frame_of({conn("a", 30, 60, "1"), conn("c", 6, 5, "3")}), MonotonicTime{2s});
  Json next = connections_view_json(m, later);
  EXPECT_EQ(listed(next["active"]), (std::vector<std::string>{"c numbers", "a numbers"}));
  EXPECT_EQ(next["active"][1], Json::parse(R"(["a",30,60,0,0])"));
  EXPECT_EQ(listed(next["closed"]), (std::vector<std::string>{"b held"}));
  later.revision = next["revision"].get<std::uint64_t>();
  process_connections(m, frame_of({conn("a", 30, 60, "1"), conn("c", 7, 5, "3")}), MonotonicTime{3s});
  EXPECT_EQ(listed(connections_view_json(m, later)["active"]), (std::vector<std::string>{"c numbers", "a held"}));
  // A failed read zeroes the speeds: c changed, a did not.
  later.revision = connections_view_json(m)["revision"].get<std::uint64_t>();
  record_poll_failure(m, "native.connectionsUnavailable");
  EXPECT_EQ(listed(connections_view_json(m, later)["active"]), (std::vector<std::string>{"c numbers", "a held"}));

  // Marks this monitor cannot have given get everything.
  for (ViewMark other : {ViewMark{mark.session + 1, later.revision}, ViewMark{mark.session, later.revision + 100}}) {
    EXPECT_EQ(connections_view_json(m, other), connections_view_json(m));
  }
  // The core goes: its connections are closed after every mark, so whole.
  reset_connections_monitor(m, std::nullopt);
  EXPECT_EQ(listed(connections_view_json(m, later)["closed"]), (std::vector<std::string>{"a", "c", "b held"}));
  // A new core starts a new session: an old mark gets the whole (empty) view.
  reset_connections_monitor(m, kCoreB);
  process_connections(m, frame_of({conn("d", 1, 1)}), MonotonicTime{4s});
  EXPECT_EQ(listed(connections_view_json(m, later)["active"]), (std::vector<std::string>{"d"}));
}

// The answer is written in name order without sorted maps; the page must get
// exactly the text the shared writer gives the same tree (members in name
// order, its escaping), each whole row being the record's own tree.
void expect_written_as_a_tree(const MonitorData& m, std::optional<ViewMark> since = std::nullopt) {
  std::string text = connections_view(m, since).text;
  Json view = Json::parse(text);
  EXPECT_EQ(text, dump_json(view));
  auto check_rows = [](const Json& rows, const auto& records) {
    for (const Json& row : rows) {
      if (!row.is_object()) continue;
      auto record = std::find_if(records.begin(), records.end(),
                                 [&](const Connection& c) { return dump_json(Json(c.id)) == dump_json(row["id"]); });
      ASSERT_NE(record, records.end()) << row.dump();
      // Compared as written: invalid UTF-8 in a text is written replaced.
      EXPECT_EQ(dump_json(row), dump_json(connection_json(*record)));
    }
  };
  check_rows(view["active"], m.active);
  check_rows(view["closed"], m.closed);
}

TEST(ConnectionsMonitor, TheAnsweredViewIsWrittenAsTheJsonView) {
  MonitorData m = following(kCoreA);
  Connection full = conn("a\"\\\n\x01", 10, 20, "1");
  full.metadata = {"tcp", "HTTP", "h\xff\xfe", "127.0.0.1", "1", "::1", "443", "/usr/bin/\xe4\xb8\xad"};
  full.chains = {"node", "select"};
  full.rule = "final";
  full.rule_payload = "p";
  process_connections(m, frame_of({full, conn("b", 1, 1, "2"), conn("c", 1, 1, "0")}, 7, 9), MonotonicTime{});
  ViewMark mark{m.session, m.revision};
  process_connections(m, frame_of({conn("b", 2, 1, "2"), conn("c", 1, 1, "0"), conn("d", 0, 0, "3")}),
                      MonotonicTime{1s});
  record_poll_failure(m, "native.connectionsUnavailable");
  for (std::optional<ViewMark> since : {std::optional<ViewMark>(), std::optional<ViewMark>(mark)}) {
    expect_written_as_a_tree(m, since);
  }
  EXPECT_EQ(m.closed.front().metadata.host, "h\xff\xfe") << "the row of invalid texts is among those checked";
}

// Each row's text is written once and follows its connection from poll to
// poll; a connection whose texts changed under the same id (the core
// learned its host, its chain moved) must never be answered with the old.
TEST(ConnectionsMonitor, AWrittenRowFollowsItsConnectionOnlyWhileItsTextsStay) {
  MonitorData m = following(kCoreA);
  auto row = [](std::string id, std::string host, std::uint64_t down) {
    Connection c = conn(std::move(id), 1, down);
    c.metadata.host = std::move(host);
    c.chains = {"node"};
    return c;
  };
  process_connections(m, frame_of({row("a", "", 1), row("b", "b.test", 1)}), MonotonicTime{});
  (void)connections_view(m);
  process_connections(m, frame_of({row("a", "a.test", 2), row("b", "b.test", 2)}), MonotonicTime{1s});
  expect_written_as_a_tree(m);
  Connection moved = row("b", "b.test", 3);
  moved.chains = {"other", "select"};
  process_connections(m, frame_of({row("a", "a.test", 3), moved}), MonotonicTime{2s});
  expect_written_as_a_tree(m);
  EXPECT_EQ(connections_view_json(m)["active"][1]["chains"], (Json{"other", "select"}));
}

TEST(ConnectionsWatch, TicketsOrderTheCallsOfEachSlot) {
  ConnectionsWatch watch;
  EXPECT_FALSE(read_connections_watch(watch));
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", true, 5));
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", false, 4));
  EXPECT_TRUE(read_connections_watch(watch)) << "an older ticket changes nothing";
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", false, 5));
  EXPECT_FALSE(read_connections_watch(watch)) << "the same ticket again wins";
  ASSERT_TRUE(set_connection_watch_slot(watch, "summary", true, 1));
  EXPECT_TRUE(read_connections_watch(watch));
  for (std::string_view bad : {"Summary", "DETAILS", "", "other"}) {
    Status status = set_connection_watch_slot(watch, bad, true, 9);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().key, "native.connectionWatchInvalid");
  }
}

TEST(ConnectionsWatch, EachPageWatchesOnItsOwn) {
  ConnectionsWatch watch;
  // The first page has watched the list for a while; a second page opens
  // the connections page and leaves it, its own tickets counting from 0.
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", true, 0, "page-a"));
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", true, 0, "page-b"));
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", false, 1, "page-b"));
  EXPECT_TRUE(read_connections_watch(watch)) << "the first page still looks";
  // A page far ahead in its own count does not hide a later call of another.
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", true, 90, "page-b"));
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", false, 91, "page-b"));
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", false, 1, "page-a"));
  EXPECT_FALSE(read_connections_watch(watch));
  ASSERT_TRUE(set_connection_watch_slot(watch, "details", true, 2, "page-a"));
  EXPECT_TRUE(read_connections_watch(watch));

  for (std::string_view bad : {std::string_view("page a"), std::string_view("p/../x"), std::string_view("\0", 1)}) {
    Status status = set_connection_watch_slot(watch, "details", false, 99, bad);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().key, "native.connectionWatchInvalid");
  }
  EXPECT_FALSE(set_connection_watch_slot(watch, "details", false, 99, std::string(kMaxWatchPageIdBytes + 1, 'x')));
  EXPECT_TRUE(read_connections_watch(watch)) << "a refused call changes nothing";
}

TEST(ConnectionsWatch, ManyPagesMakeRoomFromThoseThatWatchNothing) {
  ConnectionsWatch watch;
  ASSERT_TRUE(set_connection_watch_slot(watch, "summary", true, 0, "looking"));
  for (std::size_t i = 0; i < 3 * kMaxWatchingPages; ++i) {
    ASSERT_TRUE(set_connection_watch_slot(watch, "details", false, 0, "gone-" + std::to_string(i)));
  }
  EXPECT_EQ(watch.table.lock()->pages.size(), kMaxWatchingPages);
  EXPECT_TRUE(read_connections_watch(watch)) << "the page that looks was kept";
}

}  // namespace
}  // namespace qm::traffic
