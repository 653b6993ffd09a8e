#include "connection/connection_view.h"

namespace qm {

std::optional<ControllerAccess> ConnectionView::live_controller() const {
  if (phase != ConnectionState::kConnected || !core_running || !controller) return std::nullopt;
  return controller;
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
}

}  // namespace qm
