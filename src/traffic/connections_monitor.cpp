#include "traffic/connections_monitor.h"

#include "traffic/kept_answer.h"

#include <algorithm>
#include <charconv>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/message_keys.h"

namespace qm::traffic {

namespace {

void push_closed(MonitorData& monitor, Connection connection) {
  connection.upload_speed = 0;
  connection.download_speed = 0;
  connection.listed_at = monitor.revision;
  monitor.closed.push_front(std::move(connection));
  if (monitor.closed.size() > kMaxClosedConnections) monitor.closed.pop_back();
}

// The previous active list by id: open addressing over positions, built
// once per poll. It replaces a node-based map whose ten thousand
// allocations and frees per poll were a good share of a poll's time. The
// first of two equal ids wins, and an entry is found once at most, as the
// core's ids are meant to be unique and a repeated one must not match twice.
class IdIndex {
 public:
  explicit IdIndex(const std::vector<Connection>& list) : list_(list) {
    std::size_t size = std::bit_ceil(std::max<std::size_t>(16, list.size() * 2));
    mask_ = size - 1;
    slots_.assign(size, Slot{});
    taken_.assign(list.size(), false);
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      std::size_t h = hash(list[i].id);
      std::size_t at = h & mask_;
      bool repeated = false;
      for (; slots_[at].at != kEmpty; at = (at + 1) & mask_) {
        if (slots_[at].hash == h && list_[slots_[at].at].id == list[i].id) {
          repeated = true;
          break;
        }
      }
      if (!repeated) slots_[at] = {h, i};
    }
  }

  // The position of `id` in the list when it is there and not yet taken;
  // it is taken by this call. The stored hash is compared first, so that a
  // probe reads another record's text only when it is almost surely `id`.
  std::optional<std::size_t> take(std::string_view id) {
    std::size_t h = hash(id);
    for (std::size_t at = h & mask_; slots_[at].at != kEmpty; at = (at + 1) & mask_) {
      std::uint32_t i = slots_[at].at;
      if (slots_[at].hash == h && list_[i].id == id) {
        if (taken_[i]) return std::nullopt;
        taken_[i] = true;
        return i;
      }
    }
    return std::nullopt;
  }

  bool taken(std::size_t i) const { return taken_[i]; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  static std::size_t hash(std::string_view id) { return static_cast<std::size_t>(connection_id_hash(id)); }

  struct Slot {
    std::size_t hash = 0;
    std::uint32_t at = kEmpty;
  };

  const std::vector<Connection>& list_;
  std::vector<Slot> slots_;
  std::vector<bool> taken_;
  std::size_t mask_ = 0;
};

bool same_endpoint(const std::optional<ControllerAccess>& a, const std::optional<ControllerAccess>& b) {
  return a == b;
}

}  // namespace

std::uint64_t byte_speed(std::uint64_t before, std::uint64_t after, double elapsed_seconds) {
  if (after <= before || !(elapsed_seconds > 0)) return 0;
  double speed = static_cast<double>(after - before) / elapsed_seconds;
  // 2^64 as a double: anything at or past it does not fit.
  if (!(speed < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(std::trunc(speed));
}

void reset_connections_monitor(MonitorData& monitor, const std::optional<ControllerAccess>& endpoint,
                               std::optional<MonotonicTime> connected_at) {
  if (same_endpoint(monitor.endpoint, endpoint)) {
    // A core followed since its connection's first moments, before the
    // connection counted as up.
    if (endpoint && !monitor.connection) monitor.connection = connected_at;
    return;
  }
  monitor.endpoint = endpoint;
  monitor.kept.forget();
  monitor.revision += 1;
  monitor.previous_sample.reset();
  if (endpoint) {
    bool same_connection = connected_at && monitor.connection == connected_at;
    monitor.carried_upload = same_connection ? monitor.upload_total : 0;
    monitor.carried_download = same_connection ? monitor.download_total : 0;
    monitor.connection = connected_at;
    monitor.active.clear();
    monitor.closed.clear();
    monitor.error.reset();
    monitor.session += 1;
    monitor.upload_total = monitor.carried_upload;
    monitor.download_total = monitor.carried_download;
    monitor.running = true;
    return;
  }
  for (Connection& connection : monitor.active) push_closed(monitor, std::move(connection));
  monitor.active.clear();
  monitor.running = false;
  monitor.error.reset();
}

namespace {

// Seconds since the previous answer, none for a session's first.
std::optional<double> elapsed_since(const MonitorData& monitor, MonotonicTime now) {
  if (!monitor.previous_sample) return std::nullopt;
  auto span = now - *monitor.previous_sample;
  if (span < MonotonicClock::duration::zero()) span = MonotonicClock::duration::zero();
  return std::chrono::duration<double>(span).count();
}

// A record read anew for a connection the list held: its place in the
// list, speeds from the growth of its counters, and the row written for
// it while its texts stay.
void carry_over(Connection& connection, const Connection& old, std::optional<double> elapsed) {
  connection.listed_at = old.listed_at;
  if (elapsed && *elapsed > 0) {
    connection.upload_speed = byte_speed(old.upload, connection.upload, *elapsed);
    connection.download_speed = byte_speed(old.download, connection.download, *elapsed);
  }
  bool same = connection.upload == old.upload && connection.download == old.download &&
              connection.upload_speed == old.upload_speed && connection.download_speed == old.download_speed;
  if (same) connection.changed_at = old.changed_at;
  // The written row goes with the connection while its texts stay.
  if (!old.row_text.text.empty() && same_texts(connection, old)) {
    std::swap(connection.row_text, old.row_text);
  }
}

// The positions of `list` in the order of the active list: start text
// descending, then id ascending (byte order), then as listed.
std::vector<std::uint32_t> sorted_positions(const std::vector<Connection>& list) {
  // Sorted as compact keys beside their positions.
  struct SortKey {
    std::uint64_t head;  // eight bytes of the start text past what all share
    std::string_view start;
    std::string_view id;
    std::uint32_t from;
  };
  // Start texts are times that agree in their first dozen bytes or so; the
  // eight bytes after the part they all share, read as a big-endian number
  // (zeros past the end), order two texts whenever they differ, without
  // reading the texts themselves, which lie all over the heap.
  std::size_t shared = list.empty() ? 0 : list[0].start.size();
  for (const Connection& c : list) {
    std::size_t n = std::min(shared, c.start.size());
    shared = static_cast<std::size_t>(std::mismatch(c.start.begin(), c.start.begin() + static_cast<std::ptrdiff_t>(n),
                                                    list[0].start.begin())
                                          .first -
                                      c.start.begin());
  }
  auto head_of = [shared](std::string_view start) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      unsigned char b = shared + i < start.size() ? static_cast<unsigned char>(start[shared + i]) : 0;
      head = head << 8 | b;
    }
    return head;
  };
  std::vector<SortKey> keys;
  keys.reserve(list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    keys.push_back({head_of(list[i].start), list[i].start, list[i].id, i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head > b.head;
    int by_start = a.start.compare(b.start);
    if (by_start != 0) return by_start > 0;
    return a.id < b.id;
  });
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (const SortKey& key : keys) order.push_back(key.from);
  return order;
}

}  // namespace

void process_connections(MonitorData& monitor, Frame frame, MonotonicTime now) {
  std::optional<double> elapsed = elapsed_since(monitor, now);
  // Records handed in whole: there is no answer text to read the next one
  // against.
  monitor.kept.forget();

  monitor.revision += 1;
  for (Connection& connection : frame.connections) connection.listed_at = connection.changed_at = monitor.revision;

  IdIndex index(monitor.active);
  for (Connection& connection : frame.connections) {
    std::optional<std::size_t> found = index.take(connection.id);
    if (found) carry_over(connection, monitor.active[*found], elapsed);
  }
  for (std::size_t i = 0; i < monitor.active.size(); ++i) {
    if (!index.taken(i)) push_closed(monitor, std::move(monitor.active[i]));
  }

  // The records put in order where they stand, cycle by cycle: each record
  // is moved once (its cycle's first twice), and no second list of ten
  // thousand records is made.
  std::vector<Connection>& list = frame.connections;
  std::vector<std::uint32_t> from = sorted_positions(list);
  std::vector<bool> placed(list.size(), false);
  for (std::size_t first = 0; first < list.size(); ++first) {
    if (placed[first] || from[first] == first) continue;
    // Position `to` takes the record from from[to]; that position is free
    // next, until the cycle comes back to `first`.
    Connection held = std::move(list[first]);
    std::size_t to = first;
    while (from[to] != first) {
      std::size_t next = from[to];
      list[to] = std::move(list[next]);
      placed[to] = true;
      to = next;
    }
    list[to] = std::move(held);
    placed[to] = true;
  }
  // The previous list now holds the records superseded by this answer (and
  // the emptied places of those moved to the closed list): kept for the
  // next read instead of freeing and allocating them again.
  monitor.reusable = std::exchange(monitor.active, std::move(list));
  monitor.upload_total = monitor.carried_upload + frame.upload_total;
  monitor.download_total = monitor.carried_download + frame.download_total;
  monitor.error.reset();
  monitor.previous_sample = now;
}

Status apply_connections_answer(MonitorData& monitor, std::string body, MonotonicTime now) {
  std::vector<Connection>& active = monitor.active;
  if (!monitor.kept.matches(active.size())) monitor.kept.keep_ids(active);
  Result<ConnectionsAnswer> read = read_connections_answer(body, monitor.kept, std::move(monitor.reusable));
  monitor.reusable.clear();
  if (!read) return fail(std::move(read.error()));
  std::vector<AnswerItem>& items = read->items;
  std::vector<Connection>& records = read->records;
  constexpr std::uint32_t kNone = AnswerItem::kNone;

  std::optional<double> elapsed = elapsed_since(monitor, now);
  bool timed = elapsed && *elapsed > 0;
  monitor.revision += 1;
  std::size_t unchanged = 0;  // connections whose records stay
  for (const AnswerItem& item : items) {
    if (item.record == kNone) {
      // The same texts: the record the list holds takes the new counters.
      Connection& c = active[item.earlier];
      std::uint64_t upload_speed = timed ? byte_speed(c.upload, item.upload, *elapsed) : 0;
      std::uint64_t download_speed = timed ? byte_speed(c.download, item.download, *elapsed) : 0;
      bool same = item.upload == c.upload && item.download == c.download && upload_speed == c.upload_speed &&
                  download_speed == c.download_speed;
      if (!same) c.changed_at = monitor.revision;
      c.upload = item.upload;
      c.download = item.download;
      c.upload_speed = upload_speed;
      c.download_speed = download_speed;
      ++unchanged;
      continue;
    }
    Connection& c = records[item.record];
    c.listed_at = c.changed_at = monitor.revision;
    if (item.earlier != kNone) carry_over(c, active[item.earlier], elapsed);
  }
  for (std::uint32_t i = 0; i < active.size(); ++i) {
    if (!monitor.kept.taken(i)) push_closed(monitor, std::move(active[i]));
  }

  // Records handed in and not needed, and below those replaced by records
  // read anew: the next answer's new records are read into them.
  monitor.reusable = std::move(read->unused);
  std::vector<ObjectSpan> spans(items.size());
  if (records.empty() && unchanged == active.size()) {
    // Every connection stayed as it was: so does the order.
    for (const AnswerItem& item : items) spans[item.earlier] = item.span;
  } else {
    // The records kept are in order already, by their place in the list;
    // those read anew are sorted on their own and each put in among them.
    std::vector<std::uint32_t> by_place(active.size(), kNone);
    std::vector<std::uint32_t> item_of_record(records.size());
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      if (items[i].record == kNone) {
        by_place[items[i].earlier] = i;
      } else {
        item_of_record[items[i].record] = i;
      }
    }
    std::vector<std::uint32_t> kept_items;
    kept_items.reserve(unchanged);
    for (std::uint32_t i : by_place) {
      if (i != kNone) kept_items.push_back(i);
    }
    auto record_of = [&](std::uint32_t i) -> const Connection& {
      return items[i].record == kNone ? active[items[i].earlier] : records[items[i].record];
    };
    auto before = [&](std::uint32_t a, std::uint32_t b) {
      const Connection& x = record_of(a);
      const Connection& y = record_of(b);
      if (int by_start = x.start.compare(y.start); by_start != 0) return by_start > 0;
      if (int by_id = x.id.compare(y.id); by_id != 0) return by_id < 0;
      return a < b;
    };
    std::vector<std::uint32_t> order;
    order.reserve(items.size());
    auto next = kept_items.begin();
    for (std::uint32_t r : sorted_positions(records)) {
      std::uint32_t i = item_of_record[r];
      auto until = std::lower_bound(next, kept_items.end(), i, before);
      order.insert(order.end(), next, until);
      order.push_back(i);
      next = until;
    }
    order.insert(order.end(), next, kept_items.end());

    std::vector<Connection>& list = monitor.spare;
    list.clear();
    list.reserve(order.size());
    for (std::size_t at = 0; at < order.size(); ++at) {
      const AnswerItem& item = items[order[at]];
      list.push_back(std::move(item.record == kNone ? active[item.earlier] : records[item.record]));
      spans[at] = item.span;
    }
    for (const AnswerItem& item : items) {
      if (item.record != kNone && item.earlier != kNone) monitor.reusable.push_back(std::move(active[item.earlier]));
    }
    std::swap(active, list);
    list.clear();  // what is left of the list before: emptied records
  }
  monitor.kept.keep(std::move(body), std::move(spans), active);
  monitor.upload_total = monitor.carried_upload + read->upload_total;
  monitor.download_total = monitor.carried_download + read->download_total;
  monitor.error.reset();
  monitor.previous_sample = now;
  return {};
}

void record_poll_failure(MonitorData& monitor, std::string key) {
  monitor.revision += 1;
  monitor.error = std::move(key);
  for (Connection& connection : monitor.active) {
    if (connection.upload_speed == 0 && connection.download_speed == 0) continue;
    connection.upload_speed = 0;
    connection.download_speed = 0;
    connection.changed_at = monitor.revision;
  }
}

namespace {

// Rows the page holds at `since` come short (see the header).
struct Held {
  bool any = false;
  std::uint64_t known = 0;  // the revision the page holds, when `any`
  explicit Held(const MonitorData& monitor, std::optional<ViewMark> since) {
    // Revisions only grow within a process; a mark past the current one was
    // not given by this monitor.
    if (since && since->session == monitor.session && since->revision <= monitor.revision) {
      any = true;
      known = since->revision;
    }
  }
  bool operator()(const Connection& connection) const { return any && connection.listed_at <= known; }
};

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The members of a whole row that are not numbers, in name order, split
// where the numbers go: `{"chains":[…],"download":` | `,"id":…,"start":…,"upload":`.
void write_row_text(const Connection& c, RowText& row) {
  std::string& out = row.text;
  out.clear();
  const Metadata& m = c.metadata;
  std::size_t texts = c.id.size() + m.network.size() + m.type.size() + m.host.size() + m.source_ip.size() +
                      m.source_port.size() + m.destination_ip.size() + m.destination_port.size() +
                      m.process_path.size() + c.start.size() + c.rule.size() + c.rule_payload.size();
  for (const std::string& chain : c.chains) texts += chain.size() + 3;
  out.reserve(texts + 224);  // the names and quotes around them
  out += R"({"chains":[)";
  for (std::size_t i = 0; i < c.chains.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, c.chains[i]);
  }
  out += R"(],"download":)";
  row.split = out.size();
  out += R"(,"id":)";
  append_json_string(out, c.id);
  out += R"(,"metadata":{"destinationIP":)";
  append_json_string(out, m.destination_ip);
  out += R"(,"destinationPort":)";
  append_json_string(out, m.destination_port);
  out += R"(,"host":)";
  append_json_string(out, m.host);
  out += R"(,"network":)";
  append_json_string(out, m.network);
  out += R"(,"processPath":)";
  append_json_string(out, m.process_path);
  out += R"(,"sourceIP":)";
  append_json_string(out, m.source_ip);
  out += R"(,"sourcePort":)";
  append_json_string(out, m.source_port);
  out += R"(,"type":)";
  append_json_string(out, m.type);
  out += R"(},"rule":)";
  append_json_string(out, c.rule);
  out += R"(,"rulePayload":)";
  append_json_string(out, c.rule_payload);
  out += R"(,"start":)";
  append_json_string(out, c.start);
  out += R"(,"upload":)";
}

// A whole row, its members in name order as the page has always been sent
// them (see connection_json): the written texts with the numbers between.
void append_full_row(std::string& out, const Connection& c) {
  RowText& row = c.row_text;
  if (row.text.empty()) write_row_text(c, row);
  std::string_view text = row.text;
  out += text.substr(0, row.split);
  append_number(out, c.download);
  out += R"(,"downloadSpeed":)";
  append_number(out, c.download_speed);
  out += text.substr(row.split);
  append_number(out, c.upload);
  out += R"(,"uploadSpeed":)";
  append_number(out, c.upload_speed);
  out += '}';
}

void append_numbers_row(std::string& out, const Connection& c) {
  out += '[';
  append_json_string(out, c.id);
  for (std::uint64_t n : {c.upload, c.download, c.upload_speed, c.download_speed}) {
    out += ',';
    append_number(out, n);
  }
  out += ']';
}

}  // namespace

JsonText connections_view(const MonitorData& monitor, std::optional<ViewMark> since) {
  Held held(monitor, since);
  std::string out;
  // Room for the whole rows as last written, so the text grows once.
  std::size_t guess = 256;
  auto whole = [](const Connection& c) { return (c.row_text.text.empty() ? 384 : c.row_text.text.size()) + 96; };
  for (const Connection& c : monitor.active) guess += held(c) ? 96 : whole(c);
  for (const Connection& c : monitor.closed) guess += held(c) ? 48 : whole(c);
  out.reserve(guess);
  out += R"({"active":[)";
  bool first = true;
  for (const Connection& c : monitor.active) {
    if (!first) out += ',';
    first = false;
    if (!held(c)) {
      append_full_row(out, c);
    } else if (c.changed_at <= held.known) {
      append_json_string(out, c.id);
    } else {
      append_numbers_row(out, c);
    }
  }
  out += R"(],"closed":[)";
  first = true;
  for (const Connection& c : monitor.closed) {
    if (!first) out += ',';
    first = false;
    if (held(c)) {
      append_json_string(out, c.id);
    } else {
      append_full_row(out, c);
    }
  }
  out += R"(],"downloadTotal":)";
  append_number(out, monitor.download_total);
  out += R"(,"error":)";
  if (monitor.error) {
    append_json_string(out, *monitor.error);
  } else {
    out += "null";
  }
  out += R"(,"revision":)";
  append_number(out, monitor.revision);
  out += R"(,"running":)";
  out += monitor.running ? "true" : "false";
  out += R"(,"session":)";
  append_number(out, monitor.session);
  out += R"(,"uploadTotal":)";
  append_number(out, monitor.upload_total);
  out += '}';
  return JsonText{std::move(out)};
}

Json connections_view_json(const MonitorData& monitor, std::optional<ViewMark> since) {
  return OutgoingJson(connections_view(monitor, since)).json();
}

namespace {

bool valid_page_id(std::string_view page) {
  if (page.size() > kMaxWatchPageIdBytes) return false;
  return std::all_of(page.begin(), page.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

PageWatch& page_entry(WatchTable& table, std::string_view page) {
  auto found = std::find_if(table.pages.begin(), table.pages.end(), [&](const PageWatch& p) { return p.page == page; });
  if (found != table.pages.end()) return *found;
  if (table.pages.size() >= kMaxWatchingPages) {
    // A page that watches nothing goes first, then the one quiet the longest.
    auto victim = std::min_element(table.pages.begin(), table.pages.end(), [](const PageWatch& a, const PageWatch& b) {
      bool a_on = a.summary.on || a.details.on;
      bool b_on = b.summary.on || b.details.on;
      if (a_on != b_on) return !a_on;
      return a.last_call < b.last_call;
    });
    table.pages.erase(victim);
  }
  table.pages.push_back(PageWatch{std::string(page), {}, {}, 0});
  return table.pages.back();
}

}  // namespace

namespace {

bool anyone_watching(const WatchTable& table) {
  return std::any_of(table.pages.begin(), table.pages.end(),
                     [](const PageWatch& p) { return p.summary.on || p.details.on; });
}

}  // namespace

Status set_connection_watch_slot(ConnectionsWatch& watch, std::string_view kind, bool on, std::uint64_t ticket,
                                 std::string_view page) {
  bool summary = kind == "summary";
  if ((!summary && kind != "details") || !valid_page_id(page)) return fail(keys::kConnectionWatchInvalid);
  bool changed = false;
  {
    auto locked = watch.table.lock();
    bool before = anyone_watching(*locked);
    PageWatch& entry = page_entry(*locked, page);
    entry.last_call = ++locked->calls;
    WatchSlot& slot = summary ? entry.summary : entry.details;
    if (ticket >= slot.ticket) {
      slot.ticket = ticket;
      slot.on = on;
    }
    changed = anyone_watching(*locked) != before;
  }
  // The reader sleeps while nobody looks: the first page to look wakes it.
  if (changed) watch.changes.notify();
  return {};
}

bool read_connections_watch(ConnectionsWatch& watch) {
  auto locked = watch.table.lock();
  return anyone_watching(*locked);
}

}  // namespace qm::traffic
