#pragma once

// The client's live copy of the running core's connections (the managed
// ConnectionsMonitor) and the front end's "somebody is looking" slots, two
// for every open page (the managed ConnectionsWatch).
//
// The monitor has three situations: initial (session 0, not running,
// nothing listed), following a controller endpoint (running), and the
// endpoint gone (not running, the last active connections moved to the
// closed list). Only the connections reader changes it; commands copy from
// it. Every function here that takes MonitorData expects the caller to hold
// the monitor's lock, which is only ever held for copies and these short
// updates: never across a request, a sleep or the connection record's lock. The traffic
// state's lock may be held when the monitor's lock is taken, never the
// other way round.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/change_notice.h"
#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "connection/connection_view.h"
#include "connection/recovery.h"
#include "traffic/connection_records.h"

namespace qm::traffic {

inline constexpr std::size_t kMaxClosedConnections = 500;

struct MonitorData {
  std::vector<Connection> active;  // the last applied answer, sorted, with speeds
  std::deque<Connection> closed;   // ended connections, the most recent first
  std::optional<std::string> error;  // key of the last failed poll
  std::uint64_t session = 0;         // controller endpoints adopted so far
  std::uint64_t revision = 0;        // counts every change of the lists
  // The connection's totals: what its earlier cores moved (a mode switch
  // or a restart starts another core of the same connection, whose own
  // counters start at 0) and the running core's counters on top.
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t carried_upload = 0;
  std::uint64_t carried_download = 0;
  bool running = false;
  std::optional<ControllerAccess> endpoint;
  // When the connection the followed core belongs to came up (the
  // connection view's `connected_at`): another core of the same connection
  // carries the totals on.
  std::optional<MonotonicTime> connection;
  std::optional<MonotonicTime> previous_sample;
  // Records of the answer before the last, never shown: the reader reads
  // the next answer into them (read_connections_frame's `reuse`).
  std::vector<Connection> reusable;
  // The answer the active list was applied from, for the next one to be
  // read against (apply_connections_answer); forgotten whenever the list
  // changes by other means.
  KeptAnswer kept;
  // The storage the next list is put in order into, kept between polls so
  // that ten thousand records find their room without a fresh allocation.
  std::vector<Connection> spare;
};

struct ConnectionsMonitor {
  PoisonMutex<MonitorData> data;
};

// Adopts `endpoint` (none: the core has gone) of the connection that came
// up at `connected_at` (none: not known yet). The same endpoint changes
// nothing but learns a connection it did not know. A new one empties both
// lists, clears the error, counts a session and sets running; its totals
// go on from the last ones when it belongs to the same (known) connection
// as the core before, and start at 0 otherwise. None moves the active
// connections, speeds zeroed, to the front of the closed list and clears
// running and the error; session and totals stay.
void reset_connections_monitor(MonitorData& monitor, const std::optional<ControllerAccess>& endpoint,
                               std::optional<MonotonicTime> connected_at = std::nullopt);

// Applies one answer taken at `now`: speeds from the growth since the last
// answer (a new connection, and every one of a session's first answer, has
// speed 0; a counter that went down gives 0), the connections that are gone
// to the front of the closed list, then the answer sorted by start text
// descending and id ascending (byte order) becomes the active list, with
// the totals. Linear in the number of connections apart from the sort.
// The records of the previous list that are not kept become `reusable`.
void process_connections(MonitorData& monitor, Frame frame, MonotonicTime now);

// Reads `body` against the kept answer (read_connections_answer) and
// applies it with the same outcome, to the byte, as process_connections of
// the whole answer read on its own; the body is kept for the next poll. A
// connection whose object did not change but for its counters keeps its
// record, updated in place; only new, changed and ended ones are read,
// moved or freed, and the list is put in order again only when it holds
// any. An unreadable answer changes nothing and answers read_connections_
// frame's error.
Status apply_connections_answer(MonitorData& monitor, std::string body, MonotonicTime now);

// A failed poll: the error is kept and every speed reads 0; the lists,
// totals and session stay.
void record_poll_failure(MonitorData& monitor, std::string key);

// What the front end already holds: the session and revision of the last
// view it was given.
struct ViewMark {
  std::uint64_t session = 0;
  std::uint64_t revision = 0;
};

// The front end's ConnectionsView: {session, revision, running, error (or
// null), uploadTotal, downloadTotal, active, closed}. With a mark of the
// current session, rows that were already in their list at the marked
// revision are sent short, as the front end has the rest: an active row as
// [id, upload, download, uploadSpeed, downloadSpeed], or as its id when
// those numbers have not changed since; a closed one as its id. Thousands of connections otherwise cost the page a multi-megabyte
// decode every refresh. A mark of another session, or from the future,
// gets the whole view.
// Written straight from the records as text, each whole row from the text
// it keeps for its unchanging members, so that ten thousand rows cost a few
// copies rather than a tree: what the list_connections command answers.
// Writes the rows' texts that are missing (the monitor's lock is held).
JsonText connections_view(const MonitorData& monitor, std::optional<ViewMark> since = std::nullopt);
// The same view read back as a tree, for callers that look into it.
Json connections_view_json(const MonitorData& monitor, std::optional<ViewMark> since = std::nullopt);

// The byte speed from `before` to `after` over `elapsed_seconds`, truncated;
// 0 when the counter went down; saturates at the 64-bit maximum.
std::uint64_t byte_speed(std::uint64_t before, std::uint64_t after, double elapsed_seconds);

// ---- The watch ----

struct WatchSlot {
  std::uint64_t ticket = 0;
  bool on = false;
};

// Every open page has its own pair of slots: one page that leaves the
// connections page (or closes) must not stop the list another page shows,
// and each page counts its tickets on its own. The page names itself with an
// id it makes once per load; calls without one share the unnamed page.
inline constexpr std::size_t kMaxWatchingPages = 32;
inline constexpr std::size_t kMaxWatchPageIdBytes = 64;

struct PageWatch {
  std::string page;
  WatchSlot summary;  // the home page's traffic card
  WatchSlot details;  // the connections page
  std::uint64_t last_call = 0;  // order of the page's latest call, for eviction
};

struct WatchTable {
  std::vector<PageWatch> pages;
  std::uint64_t calls = 0;
};

struct ConnectionsWatch {
  PoisonMutex<WatchTable> table;
  // Counts each time the answer of read_connections_watch changes.
  ChangeNotice changes;
};

// The page's slot takes `on` when `ticket` is at least its stored one; an
// older ticket changes nothing. A page seen for the first time gets fresh
// slots; once kMaxWatchingPages are known, a page watching nothing (else the
// one quiet the longest) makes room. Errors: "native.connectionWatchInvalid"
// for a kind other than exactly "summary" or "details", or a page id that
// is longer than kMaxWatchPageIdBytes or holds anything but ASCII letters,
// digits and '-'. A poisoned table is used as it is (plain values only).
Status set_connection_watch_slot(ConnectionsWatch& watch, std::string_view kind, bool on, std::uint64_t ticket,
                                 std::string_view page = {});

// True when any page's slot is on.
bool read_connections_watch(ConnectionsWatch& watch);

}  // namespace qm::traffic
