#pragma once

// What the rest of the client reads of the connection: an immutable copy of
// the record's public fields (ConnectionView), replaced whole each time the
// record changes, and the board it is published on (PublishedConnection).
//
// Readers (tray, traffic, probing, checks, desktop, shell) never lock
// anything of the connection: read() hands out the latest copy at once, so
// no reader waits for a connect and none is told "busy" because another is
// looking. A copy does not follow later changes; a reader that needs the
// same connection before and after a request reads twice and compares.
//
// The record (connection/connection_record.h) is private to this folder. It publishes a
// new view whenever a holder of its lock lets go, at every move of its
// state and at every state event, so a connect's phases all show.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/change_notice.h"
#include "base/log_buffer.h"
#include "base/messages.h"
#include "connection/connection_age.h"
#include "connection/connection_state.h"
#include "connection/local_proxy.h"
#include "connection/recovery.h"

namespace qm {

namespace platform {
class InternetSettings;
}  // namespace platform

// Controller port and secret of the core that runs or is being started:
// a fresh loopback port and 64 lower-case hex digits for every start. The
// secret never goes into a log line.
struct ControllerAccess {
  std::uint16_t port = 0;
  std::string secret;
  bool operator==(const ControllerAccess&) const = default;
};

struct ConnectionView {
  ConnectionState phase = ConnectionState::kIdle;
  ConnectionMode mode = ConnectionMode::kSystem;
  std::uint16_t proxy_port = 0;
  bool tun_ipv6 = false;
  // The access recorded for the core that runs or is being started.
  std::optional<ControllerAccess> controller;
  // The core process: whether the record's slot holds one, whether the TUN
  // service hosts it, and the local child's process id.
  bool core_running = false;
  bool core_hosted = false;
  std::optional<int> core_pid;
  // Counts the controller accesses seen, so each new core is a new session.
  std::uint64_t session_id = 0;
  bool switch_pending = false;
  // The user's own proxy values are held in memory (a backup not yet
  // restored), and where their file lives.
  bool proxy_backup_held = false;
  std::optional<std::filesystem::path> proxy_backup_path;
  std::optional<std::filesystem::path> tun_key_path;
  // A holder of the record failed inside it; what is shown may be stale.
  bool poisoned = false;
  // Where the desktop keeps its proxy values (fixed for the run).
  std::shared_ptr<platform::InternetSettings> internet_settings;
  // What the pages' snapshot shows (connection_state.h), so that a page's
  // question is answered from here at once, also while a connect holds the
  // record: the status message, the guard flags, when the connection came
  // up and the time it went without a core since, the automatic restart
  // under way, the selector choices, the group that carries the catch-all and
  // every group's member (kept as the last ones, with their subscription,
  // once the core stopped), the profile that runs and the stored one with
  // the group its catch-all goes to, and
  // the log buffer (read under its own lock).
  Message message;
  bool blocked = false;
  bool guarded = false;
  // While CONNECTED: the last requests through the node found no answer.
  bool node_unanswered = false;
  std::optional<MonotonicTime> connected_at;
  CoreAbsence core_absence;
  std::optional<RestartProgress> restart;
  // A restarted core that serves while the core keeps failing
  // (recovery.h), and since when it serves: in such a loop the age counts
  // only this core's time, never across the restarts.
  std::optional<RestartProgress> failing;
  std::optional<MonotonicTime> serving_since;
  std::map<std::string, std::string> selections;
  std::optional<std::string> carrier;
  std::map<std::string, std::string> groups;
  std::string groups_subscription;
  std::optional<std::string> stored_carrier;
  std::optional<RunningProfile> profile;
  std::optional<RunningProfile> stored_profile;
  std::shared_ptr<LogBuffer> logs;

  LocalProxy local_proxy() const { return LocalProxy{phase, proxy_port}; }
  // The controller while CONNECTED with a core and an access, else none.
  std::optional<ControllerAccess> live_controller() const;

  bool operator==(const ConnectionView&) const = default;
};

// The pages' snapshot of `view`, its age counted to `now` and its log lines
// copied from the buffer (the buffer's lock only).
ConnectionSnapshot snapshot_of(const ConnectionView& view, MonotonicTime now);

// The board readers read the view from. Safe from any thread; read() never
// waits for the record.
//
// A reader that follows the connection (the traffic stream, the tray's
// speed) waits for the next view instead of reading on a timer: it reads
// changes().count(), then the view, and once it has acted on that view
// awaits changes().wait(count, deadline) (base/change_notice.h).
class PublishedConnection {
 public:
  PublishedConnection();

  std::shared_ptr<const ConnectionView> read() const { return current_.load(); }

  // Counts every view published after the first; a view equal to the one
  // before is not published and not counted.
  const ChangeNotice& changes() const { return changes_; }

  // Replaces the view whole unless it equals the current one, then wakes
  // the readers waiting for a change; the session id is counted here, so
  // callers leave it at 0. Called by the record's owner only.
  void publish(ConnectionView next);

 private:
  std::atomic<std::shared_ptr<const ConnectionView>> current_;
  ChangeNotice changes_;
};

}  // namespace qm
