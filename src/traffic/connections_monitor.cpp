#include "traffic/connections_monitor.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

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

void reset_connections_monitor(MonitorData& monitor, const std::optional<ControllerAccess>& endpoint) {
  if (same_endpoint(monitor.endpoint, endpoint)) return;
  monitor.endpoint = endpoint;
  monitor.revision += 1;
  monitor.previous_sample.reset();
  if (endpoint) {
    monitor.active.clear();
    monitor.closed.clear();
    monitor.error.reset();
    monitor.session += 1;
    monitor.upload_total = 0;
    monitor.download_total = 0;
    monitor.running = true;
    return;
  }
  for (Connection& connection : monitor.active) push_closed(monitor, std::move(connection));
  monitor.active.clear();
  monitor.running = false;
  monitor.error.reset();
}

void process_connections(MonitorData& monitor, Frame frame, MonotonicTime now) {
  std::optional<double> elapsed;
  if (monitor.previous_sample) {
    auto span = now - *monitor.previous_sample;
    if (span < MonotonicClock::duration::zero()) span = MonotonicClock::duration::zero();
    elapsed = std::chrono::duration<double>(span).count();
  }

  monitor.revision += 1;
  for (Connection& connection : frame.connections) connection.listed_at = connection.changed_at = monitor.revision;

  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(monitor.active.size());
  for (std::size_t i = 0; i < monitor.active.size(); ++i) index.emplace(monitor.active[i].id, i);
  std::vector<bool> matched(monitor.active.size(), false);

  for (Connection& connection : frame.connections) {
    auto found = index.find(connection.id);
    if (found == index.end()) continue;
    const Connection& old = monitor.active[found->second];
    matched[found->second] = true;
    index.erase(found);
    connection.listed_at = old.listed_at;
    if (elapsed && *elapsed > 0) {
      connection.upload_speed = byte_speed(old.upload, connection.upload, *elapsed);
      connection.download_speed = byte_speed(old.download, connection.download, *elapsed);
    }
    bool same = connection.upload == old.upload && connection.download == old.download &&
                connection.upload_speed == old.upload_speed && connection.download_speed == old.download_speed;
    if (same) connection.changed_at = old.changed_at;
  }
  for (std::size_t i = 0; i < monitor.active.size(); ++i) {
    if (!matched[i]) push_closed(monitor, std::move(monitor.active[i]));
  }

  // Sorted by position, then moved once: cheaper than moving whole records
  // around during the sort.
  std::vector<std::uint32_t> order(frame.connections.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::vector<Connection>& all = frame.connections;
  std::stable_sort(order.begin(), order.end(), [&all](std::uint32_t x, std::uint32_t y) {
    const Connection& a = all[x];
    const Connection& b = all[y];
    if (a.start != b.start) return a.start > b.start;
    return a.id < b.id;
  });
  std::vector<Connection> sorted;
  sorted.reserve(order.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(frame.connections[i]));
  monitor.active = std::move(sorted);
  monitor.upload_total = frame.upload_total;
  monitor.download_total = frame.download_total;
  monitor.error.reset();
  monitor.previous_sample = now;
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

Json connections_view_json(const MonitorData& monitor, std::optional<ViewMark> since) {
  // Revisions only grow within a process; a mark past the current one was
  // not given by this monitor.
  std::optional<std::uint64_t> known;
  if (since && since->session == monitor.session && since->revision <= monitor.revision) known = since->revision;
  auto held = [&known](const Connection& connection) { return known && connection.listed_at <= *known; };

  Json active = Json::array();
  for (const Connection& connection : monitor.active) {
    if (!held(connection)) {
      active.push_back(connection_json(connection));
    } else if (connection.changed_at <= *known) {
      active.push_back(Json(connection.id));
    } else {
      active.push_back(Json::array({connection.id, connection.upload, connection.download, connection.upload_speed,
                                    connection.download_speed}));
    }
  }
  Json closed = Json::array();
  for (const Connection& connection : monitor.closed) {
    closed.push_back(held(connection) ? Json(connection.id) : connection_json(connection));
  }
  return Json{{"session", monitor.session},
              {"revision", monitor.revision},
              {"running", monitor.running},
              {"error", monitor.error ? Json(*monitor.error) : Json(nullptr)},
              {"uploadTotal", monitor.upload_total},
              {"downloadTotal", monitor.download_total},
              {"active", std::move(active)},
              {"closed", std::move(closed)}};
}

Status set_connection_watch_slot(ConnectionsWatch& watch, std::string_view kind, bool on, std::uint64_t ticket) {
  PoisonMutex<WatchSlot>* slot = kind == "summary" ? &watch.summary : kind == "details" ? &watch.details : nullptr;
  if (!slot) return fail(keys::kConnectionWatchInvalid);
  auto locked = slot->lock();
  if (ticket >= locked->ticket) {
    locked->ticket = ticket;
    locked->on = on;
  }
  return {};
}

bool read_connections_watch(ConnectionsWatch& watch) {
  if (watch.summary.lock()->on) return true;
  return watch.details.lock()->on;
}

}  // namespace qm::traffic
