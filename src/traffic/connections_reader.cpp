#include "traffic/connections_reader.h"

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "traffic/pause.h"

namespace qm::traffic {

Result<std::string> fetch_connections_body(const ControllerClient& client, const ControllerAccess& access) {
  Result<ControllerAnswer> answer = client.send(access, {"GET", "/connections", std::nullopt, true});
  if (!answer) {
    const std::string& kind = answer.error().key;
    if (kind == ControllerClient::kTooLarge) return fail(keys::kConnectionsTooLarge, answer.error().detail);
    if (kind == ControllerClient::kRead) return fail(keys::kConnectionsReadInterrupted, answer.error().detail);
    return fail(keys::kConnectionsUnavailable, answer.error().detail);
  }
  if (answer->status >= 400 && answer->status <= 599) {
    return fail(keys::kConnectionsReadRejected, "status " + std::to_string(answer->status));
  }
  return std::move(answer->body);
}

Result<Frame> fetch_connections(const ControllerClient& client, const ControllerAccess& access,
                                std::vector<Connection> reuse) {
  Result<std::string> body = fetch_connections_body(client, access);
  if (!body) return fail(std::move(body.error()));
  return read_connections_frame(*body, std::move(reuse));
}

ReaderHooks client_reader_hooks(std::shared_ptr<const PublishedConnection> connection,
                                std::function<bool()> window_visible) {
  ReaderHooks hooks;
  hooks.snapshot = [connection] { return snapshot_controller_access(*connection); };
  hooks.connected_at = [connection] { return connection->read()->connected_at; };
  hooks.window_visible = std::move(window_visible);
  auto client = std::make_shared<ControllerClient>();
  hooks.fetch = [client](const ControllerAccess& access, std::vector<Connection> reuse) {
    return fetch_connections(*client, access, std::move(reuse));
  };
  hooks.fetch_body = [client](const ControllerAccess& access) { return fetch_connections_body(*client, access); };
  return hooks;
}

namespace {

// Steps 3 to 5 with the body read under the monitor's lock.
PollResult poll_body(ConnectionsMonitor& monitor, const ReaderHooks& hooks, const ControllerAccess& endpoint) {
  Result<std::string> body = hooks.fetch_body(endpoint);
  Result<std::optional<ControllerAccess>> after = hooks.snapshot();
  // The core changed while we asked: the answer belongs to nobody.
  if (!after || !*after || **after != endpoint) return PollResult::kPolled;
  auto locked = monitor.data.lock();
  if (locked.poisoned()) return PollResult::kPoisoned;
  Status applied = body ? apply_connections_answer(*locked, std::move(*body), hooks.now()) : Status{};
  if (!body) {
    record_poll_failure(*locked, body.error().text());
  } else if (!applied) {
    record_poll_failure(*locked, applied.error().text());
  }
  return PollResult::kPolled;
}

}  // namespace

PollResult poll_connections_once(ConnectionsMonitor& monitor, ConnectionsWatch& watch, const ReaderHooks& hooks) {
  if (!read_connections_watch(watch) || !hooks.window_visible()) return PollResult::kIdle;
  Result<std::optional<ControllerAccess>> before = hooks.snapshot();
  if (!before) return PollResult::kPolled;
  std::vector<Connection> reuse;
  {
    auto locked = monitor.data.lock();
    if (locked.poisoned()) return PollResult::kPoisoned;
    reset_connections_monitor(*locked, *before, hooks.connected_at ? hooks.connected_at() : std::nullopt);
    if (!hooks.fetch_body) {
      reuse = std::move(locked->reusable);
      locked->reusable.clear();
    }
  }
  if (!*before) return PollResult::kPolled;
  const ControllerAccess& endpoint = **before;
  if (hooks.fetch_body) return poll_body(monitor, hooks, endpoint);
  Result<Frame> frame = hooks.fetch(endpoint, std::move(reuse));
  Result<std::optional<ControllerAccess>> after = hooks.snapshot();
  // The core changed while we asked: the answer belongs to nobody.
  if (!after || !*after || **after != endpoint) return PollResult::kPolled;
  auto locked = monitor.data.lock();
  if (locked.poisoned()) return PollResult::kPoisoned;
  if (frame) {
    process_connections(*locked, std::move(*frame), hooks.now());
  } else {
    record_poll_failure(*locked, frame.error().text());
  }
  return PollResult::kPolled;
}

ConnectionsReader::ConnectionsReader(std::shared_ptr<ConnectionsMonitor> monitor,
                                     std::shared_ptr<ConnectionsWatch> watch, ReaderHooks hooks)
    : monitor_(std::move(monitor)), watch_(std::move(watch)), hooks_(std::move(hooks)) {}

ConnectionsReader::~ConnectionsReader() { stop(); }

void ConnectionsReader::start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      PollResult result = poll_connections_once(*monitor_, *watch_, hooks_);
      if (result == PollResult::kPoisoned) {
        spdlog::error("connections monitor lock poisoned; the connections reader ends");
        return;
      }
      if (!pause_unless_stopped(stop, result == PollResult::kIdle ? hooks_.idle_look : hooks_.poll_pause)) return;
    }
  });
}

void ConnectionsReader::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace qm::traffic
