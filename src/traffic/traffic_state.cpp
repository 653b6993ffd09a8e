/*
 * Turns pieces of the stream into timestamped rates and answers readers from them. Bytes pass
 * through the splitter and the line parser and come out as samples, which the caller pushes into
 * the state under its lock. The state stores the time of a sample, not its age, so freshness and
 * window are judged again at each read against the `now` passed in. The two functions that take a
 * TraySpeedState lock it themselves; the others work on what the caller has locked.
 */
#include "traffic/traffic_state.h"

#include "base/message_keys.h"
#include "traffic/connections_monitor.h"
#include "traffic/json_cursor.h"

namespace qm::traffic {

namespace {

// Never negative. A reader's `now` can be older than a sample, because it is taken before the wait
// for the lock and a push may come in between. Such a sample counts as 0 old; without the clamp
// its age would wrap when cast to an unsigned number.
MonotonicClock::duration age_of(MonotonicTime then, MonotonicTime now) {
  return now > then ? now - then : MonotonicClock::duration::zero();
}

// Expects the opening brace to be consumed already. On false, `out` may be half filled, so callers
// must drop it.
bool read_speed_object(JsonCursor& cursor, Speed& out) {
  bool has_up = false;
  bool has_down = false;
  std::string_view key;
  for (JsonCursor::Step step; (step = cursor.next_member(key)) != JsonCursor::Step::kEnd;) {
    if (step == JsonCursor::Step::kError) return false;
    bool ok;
    if (key == "up") {
      if (has_up) return false;
      has_up = true;
      ok = cursor.read_u64(out.up);
    } else if (key == "down") {
      if (has_down) return false;
      has_down = true;
      ok = cursor.read_u64(out.down);
    } else {
      // Steps over the whole value, nested ones included, so the cursor stands at the next member.
      ok = cursor.skip_value();
    }
    if (!ok) return false;
  }
  return has_up && has_down;
}

bool read_speed_pair(JsonCursor& cursor, Speed& out) {
  std::uint64_t* slots[] = {&out.up, &out.down};
  std::size_t n = 0;
  for (JsonCursor::Step step; (step = cursor.next_element()) != JsonCursor::Step::kEnd;) {
    // The `n == 2` test must come before the read: a third element would otherwise index past the
    // two slots.
    if (step == JsonCursor::Step::kError || n == 2 || !cursor.read_u64(*slots[n])) return false;
    ++n;
  }
  return n == 2;
}

}  // namespace

bool set_traffic_endpoint(TrafficData& state, const std::optional<ControllerAccess>& endpoint) {
  if (state.endpoint == endpoint) return false;
  state.endpoint = endpoint;
  // Going to no endpoint counts as well: connect, disconnect, connect gives sessions 1, 2 and 3.
  state.session += 1;
  // Without this, the old core's rate would pass as the new one's until it was 3 s old.
  state.latest.reset();
  state.history.clear();
  return true;
}

Result<Speed> read_speed_line(std::string_view line) {
  JsonCursor cursor(line, 8);
  Speed speed;
  bool ok = false;
  // An empty or blank line starts with neither bracket, leaves `ok` false and is refused.
  char c = cursor.peek();
  if (c == '{') {
    ok = cursor.begin_object() && read_speed_object(cursor, speed);
  } else if (c == '[') {
    ok = cursor.begin_array() && read_speed_pair(cursor, speed);
  }
  // The at_end() test refuses text after a valid value, as in `[1,2] x`.
  if (!ok || !cursor.at_end()) return fail(keys::kTrafficStreamInvalid, "a stream line is not {up, down}");
  return speed;
}

Result<std::vector<Speed>> StreamLineSplitter::feed(std::string_view piece) {
  // Checked before the append, so an oversized piece leaves the kept bytes as they were. The whole
  // piece counts, complete lines included: 8000 kept bytes and a piece of 216 fail even if the
  // piece is full of line ends.
  if (pending_.size() + piece.size() > kMaxPendingStreamBytes) {
    return fail(keys::kTrafficStreamInvalid, "more than 8192 bytes without a complete line");
  }
  pending_.append(piece);
  std::vector<Speed> samples;
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    // A bad line returns before the erase below, so it stays in the buffer and would fail the next
    // feed again. The owner has to call clear() before it goes on with another stream.
    ASSIGN_OR_RETURN(Speed speed, read_speed_line(std::string_view(pending_).substr(start, end - start)));
    samples.push_back(speed);
  }
  // Erases all finished lines at once: after "x\ny", `start` is 2 and "y" stays for the next
  // piece.
  pending_.erase(0, start);
  return samples;
}

void push_traffic_samples(TrafficData& state, const std::vector<Speed>& samples, MonotonicTime now) {
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    // For three samples this gives 2, 1 and 0 seconds. It cannot underflow, since `i` is below
    // `n`.
    auto back = std::chrono::seconds(n - 1 - i);
    MonotonicTime t = now.time_since_epoch() >= back ? now - back : now;
    TrafficEntry entry{samples[i], t};
    state.latest = entry;
    state.history.push_back(entry);
    // Trims after each sample, measured from that sample's own time `t`. An entry exactly 60 s
    // older goes, and so does the oldest once there are 121.
    while (!state.history.empty() &&
           (age_of(state.history.front().at, t) >= kHistoryWindow || state.history.size() > kMaxHistorySamples)) {
      state.history.pop_front();
    }
  }
}

TrafficSnapshot collect_recent_samples(const TrafficData& state, MonotonicTime now) {
  TrafficSnapshot snapshot;
  snapshot.session = state.session;
  snapshot.running = state.endpoint.has_value();
  // The endpoint is checked too, because a push stores samples whether or not one is set.
  if (state.endpoint && state.latest && age_of(state.latest->at, now) < kSampleFreshness) {
    snapshot.speed = state.latest->speed;
  }
  for (const TrafficEntry& entry : state.history) {
    auto age = age_of(entry.at, now);
    // Entries are dropped from the history only when a sample is pushed, so a stream that has gone
    // quiet leaves old ones behind that must be filtered here.
    if (age >= kHistoryWindow) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
    snapshot.history.push_back({static_cast<std::uint64_t>(ms), entry.speed});
  }
  return snapshot;
}

Result<Json> connection_traffic_blocking(TraySpeedState& traffic, ConnectionsMonitor& monitor, MonotonicTime now,
                                         std::optional<MonotonicTime> connected_at) {
  auto traffic_lock = traffic.data.lock();
  if (traffic_lock.poisoned()) return fail(keys::kConnectionsListFailed, "traffic state lock poisoned");
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  {
    // Taken while the traffic lock is still held, so the two endpoints are compared as of one
    // moment. The block releases it again before the JSON is built.
    auto monitor_lock = monitor.data.lock();
    if (monitor_lock.poisoned()) return fail(keys::kConnectionsListFailed, "connections monitor lock poisoned");
    // An absent `connected_at` names no connection, so then the endpoints alone decide.
    if (monitor_lock->endpoint == traffic_lock->endpoint || (connected_at && monitor_lock->connection == connected_at)) {
      upload_total = monitor_lock->upload_total;
      download_total = monitor_lock->download_total;
    }
  }
  TrafficSnapshot snapshot = collect_recent_samples(*traffic_lock, now);
  Json history = Json::array();
  for (const TrafficSample& sample : snapshot.history) {
    history.push_back(Json{{"ageMs", sample.age_ms}, {"up", sample.speed.up}, {"down", sample.speed.down}});
  }
  return Json{{"uploadTotal", upload_total},
              {"downloadTotal", download_total},
              {"session", snapshot.session},
              {"running", snapshot.running},
              {"uploadSpeed", snapshot.speed.up},
              {"downloadSpeed", snapshot.speed.down},
              {"history", std::move(history)}};
}

Result<std::optional<Speed>> read_tray_speed(TraySpeedState& traffic, MonotonicTime now) {
  auto locked = traffic.data.lock();
  if (locked.poisoned()) return fail(keys::kTrafficStateBroken, "traffic state lock poisoned");
  // Has to come before the check of the latest sample: clearing the endpoint clears that too, and
  // an idle tray would show dashes instead of zeros.
  if (!locked->endpoint) return std::optional<Speed>(Speed{});
  if (!locked->latest || age_of(locked->latest->at, now) >= kSampleFreshness) return std::optional<Speed>();
  return std::optional<Speed>(locked->latest->speed);
}

}  // namespace qm::traffic
