#include "connection/connection_view.h"

#include <algorithm>
#include <chrono>

namespace qm {

std::optional<ControllerAccess> ConnectionView::live_controller() const {
  if (phase != ConnectionState::kConnected || !core_running || !controller) return std::nullopt;
  return controller;
}

ConnectionSnapshot snapshot_of(const ConnectionView& view, MonotonicTime now) {
  ConnectionSnapshot snapshot;
  snapshot.mode = view.mode;
  snapshot.phase = view.phase;
  snapshot.message = view.message;
  if (view.logs) snapshot.logs = view.logs->lines();
  snapshot.blocked = view.blocked;
  snapshot.guarded = view.guarded;
  snapshot.node_unanswered = view.node_unanswered;
  // A restart's connect keeps the connection up for the pages: it is the
  // same connection, coming back.
  bool up = view.phase == ConnectionState::kConnected || view.phase == ConnectionState::kReconnecting ||
            view.restart.has_value();
  // A core that keeps failing carries nothing for long: the age is the
  // serving core's own, and none while the next restart is awaited.
  bool looping = view.failing.has_value() || (view.restart && view.restart->attempt >= kFailingEnds);
  if (up && !looping) snapshot.connected_ms = connection_age_ms(view.connected_at, view.core_absence, now);
  if (up && view.failing && view.serving_since) {
    snapshot.connected_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - *view.serving_since).count()));
  }
  snapshot.restart = view.restart;
  snapshot.failing = view.failing;
  if (view.phase == ConnectionState::kConnected) {
    snapshot.selections = view.selections;
    snapshot.carrier = view.carrier;
    snapshot.groups = view.groups;
  } else if (!view.groups.empty()) {
    snapshot.last_groups = LastGroups{view.groups_subscription, view.groups};
  }
  // A restart brings back a core of the same profile: the group that
  // carried the catch-all carries it again, and every page names it (with
  // its last member) while no core serves, also one opened meanwhile.
  if (view.restart) snapshot.carrier = view.carrier;
  if (view.phase != ConnectionState::kIdle && view.phase != ConnectionState::kFailed) snapshot.profile = view.profile;
  snapshot.stored_profile = view.stored_profile;
  if (view.stored_profile) snapshot.stored_carrier = view.stored_carrier;
  return snapshot;
}

PublishedConnection::PublishedConnection() : current_(std::make_shared<const ConnectionView>()) {}

void PublishedConnection::publish(ConnectionView next) {
  std::shared_ptr<const ConnectionView> now = current_.load();
  next.session_id = now->session_id;
  // Like the lock's own flag, a failure inside stays known.
  next.poisoned = next.poisoned || now->poisoned;
  if (next.controller && next.controller != now->controller) ++next.session_id;
  if (next == *now) return;
  // One writer at a time (the record's lock holder), so no update is lost
  // between the load above and this store.
  current_.store(std::make_shared<const ConnectionView>(std::move(next)));
  // After the store: a woken reader reads this view or a later one.
  changes_.notify();
}

}  // namespace qm
