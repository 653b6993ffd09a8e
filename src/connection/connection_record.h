#pragma once

// The one connection record (`ConnectionRecord`) behind its lock
// (`ConnectionRecordLock`), and the managed state that goes with it:
// ConnectInterrupt (a handle of the record's own interrupt).
// The record's `process` is the proxy core it runs, if any.
//
// Private to this folder (scripts/check_layers.py refuses an include from
// elsewhere): other areas read the published view (connection_view.h),
// hold the record through connection_hold.h, or call the shell's calls in
// connection_lifetime.h.
//
// Lock rules: one PoisonMutex around the whole record, held only for short
// changes. The record, then the LogBuffer's lock; nothing holding the
// LogBuffer's lock takes this one. A connect, a restart and a mode switch
// own the connection's progress for their whole length as the record's
// `operation` (record_operation.h) and take the lock for each step's change
// only; whoever must not overlap them waits for its end (settled_lock.h).
// Commands wait without a thread (connection_commands.h) and answer a
// poisoned lock with kPoisonedLockText; the supervisor and the exit path
// take the record over; the set-up stops the program. The interrupt is
// raised without the lock, which is how a disconnect or the exit ends an
// operation's wait at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_buffer.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "connection/carried_session.h"
#include "connection/connect_interrupt.h"
#include "connection/connection_age.h"
#include "connection/connection_deps.h"
#include "connection/connection_state.h"
#include "connection/connection_view.h"
#include "connection/record_operation.h"
#include "connection/recovery.h"
#include "connection/validated_profile.h"
#include "connection/wake_signal.h"
#include "host/state_revisions.h"
#include "net/endpoints.h"
#include "platform/child_process.h"
#include "platform/internet_settings.h"
#include "settings/network_settings.h"
#include "settings/proxy_backup.h"
#include "tun_client/tun_channel.h"
#include "tun_client/tun_service.h"

namespace qm {

namespace host {
class EventHub;
}  // namespace host

// A core hosted by the TUN service; the TUN session layer implements it.
// Dropping it stops the hosted session (the outcome is ignored).
class HostedCore {
 public:
  virtual ~HostedCore() = default;
  // Without waiting: nothing while the hosted core runs, the status text
  // once it has gone, or an error text.
  virtual Result<std::optional<std::string>> poll_exit() = 0;
};

// The running core: a local child or a session hosted by the TUN service
// ("none" is an empty slot in the record). Dropping a local child closes our
// handles without ending the process; stopping is the disconnect's job.
class CoreFatalLine;

class CoreProcess {
 public:
  explicit CoreProcess(std::unique_ptr<platform::ChildProcess> child, std::shared_ptr<CoreFatalLine> fatal = nullptr)
      : local_(std::move(child)), fatal_(std::move(fatal)) {}
  explicit CoreProcess(std::unique_ptr<HostedCore> hosted) : hosted_(std::move(hosted)) {}

  // Exactly one of the two is set.
  platform::ChildProcess* local_child() const { return local_.get(); }
  HostedCore* hosted() const { return hosted_.get(); }
  // What a local core said of a fatal error (core_output.h); none for a
  // hosted one.
  const std::shared_ptr<CoreFatalLine>& fatal_line() const { return fatal_; }

 private:
  std::unique_ptr<platform::ChildProcess> local_;
  std::unique_ptr<HostedCore> hosted_;
  std::shared_ptr<CoreFatalLine> fatal_;
};

struct ConnectionRecord {
  // The status line every page shows (written as text only for them).
  Message message = Message(keys::kNoSubscriptionImported);
  ConnectionMode mode = ConnectionMode::kSystem;
  NetworkSettings network;
  std::optional<std::filesystem::path> tun_key_path;
  std::optional<std::filesystem::path> profile_path;
  // The stored profile as it was validated (validated_profile.h); none
  // until a save, or when the file was never validated in this run.
  std::optional<ValidatedProfile> validated_profile;
  // What the stored profile was built from, as its page said; the profile's
  // revision is counted on `revisions` under this record's lock.
  ProfileOrigin profile_origin;
  // The profile the core that runs, or is being started, read at its start.
  std::optional<RunningProfile> running_profile;
  std::optional<std::filesystem::path> intent_path;
  std::optional<ControllerAccess> controller;
  std::optional<std::filesystem::path> proxy_backup_path;
  // Where the local core this client starts is recorded (own_core_record.h);
  // unset: nothing is recorded, and no process is ever reclaimed.
  std::optional<std::filesystem::path> own_core_record_path;
  // The proxy core the record runs; empty while none does.
  std::optional<CoreProcess> process;
  std::optional<ProxyBackup> proxy_backup;
  RestartSchedule restart;
  std::optional<MonotonicTime> last_guard_poll;
  // Shared with the core's output readers, which take only its lock.
  std::shared_ptr<LogBuffer> logs = std::make_shared<LogBuffer>();
  // What the connect's waits block on (wake_signal.h); shared with
  // the interrupt and the core's output readers.
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  // Every copy is the same slot: the managed ConnectInterrupt raises it
  // without the lock, and each wait of a connect takes its token.
  ConnectInterrupt interrupt{wake};
  bool auto_reconnect = true;
  bool tun_guard_armed = false;
  bool traffic_blocked = false;
  bool switch_pending = false;
  // The last requests through the running core's node found no answer (the
  // connect's egress check, or an exit check since): the core serves, the
  // node carries nothing. Cleared by the next answer through it, a node
  // switch and every connect.
  bool node_unanswered = false;
  ConnectionState state = ConnectionState::kIdle;
  // The connect, restart or switch under way, if any.
  RecordOperation operation;
  // When the connect that brought the connection up succeeded; kept across
  // mode switches and automatic restarts, replaced by the next connect
  // unless that connect takes over `carried_session`.
  std::optional<MonotonicTime> connected_at;
  // The time since `connected_at` that no core served: a core that ended
  // by itself until its restart serves (connection_age.h). Reset with
  // `connected_at`, carried with it.
  CoreAbsence core_absence;
  // The session the disconnect of a switch to or from manual mode left for
  // the connect that follows (carried_session.h); every other stop clears it.
  std::optional<CarriedSession> carried_session;
  // What each selector group of the running core uses: the configuration's
  // choices at every start, then each node switch.
  std::map<std::string, std::string> selections;
  // The group the profile's route sends the catch-all to when no node pick
  // reaches it (route_carrier.h), from the configuration at every start,
  // and the member every group uses as the core's controller last said,
  // read by the supervisor while the configuration has a group that picks
  // its member itself (`follow_groups`).
  std::optional<std::string> carrier;
  bool follow_groups = false;
  std::map<std::string, std::string> groups;
  // The subscription of the profile whose core `groups` were read from;
  // they stay after that core stopped, as the members it last used.
  std::string groups_subscription;
  // The group the stored profile's route sends the catch-all to when no
  // node pick reaches it (route_carrier.h): what the next connect will
  // use, which every page names before it. Worked out at every store of
  // the profile, and again from what a connect started.
  std::optional<std::string> stored_carrier;
  std::optional<MonotonicTime> last_group_poll;
  ConnectionDeps deps;
  // Where readers outside this folder find the record's public fields.
  std::shared_ptr<PublishedConnection> published = std::make_shared<PublishedConnection>();
  // The revisions of the documents the pages show (the application's one
  // board, handed in by the set-up): a connect refuses a profile that rests
  // on subscriptions another page has changed since.
  std::shared_ptr<host::StateRevisions> revisions = std::make_shared<host::StateRevisions>();
};

// The managed state: the shared handle of the locked record. Every
// holder that lets go publishes the readers' view (connection_view.h), so
// the view is never behind what the next holder finds.
class ConnectionRecordLock : public PoisonMutex<ConnectionRecord> {
 public:
  ConnectionRecordLock();
};
using LockedConnectionRecord = ConnectionRecordLock::Guard;

// The record as a run starts, working with `deps`: the only place that
// creates it.
std::shared_ptr<ConnectionRecordLock> make_connection_record(ConnectionDeps deps = {});

// Locks the fresh record once to hand out its interrupt. A poisoned
// lock stops the program ("fresh core lock").
ConnectInterrupt share_interrupt(ConnectionRecordLock& record);

// The set-up's lock of the record: a poisoned lock stops the program
// ("connection state lock").
LockedConnectionRecord lock_connection_record(ConnectionRecordLock& record);

// The record's public fields. REQUIRES: the caller holds the record's lock.
ConnectionView public_view_of(const ConnectionRecord& record, bool poisoned = false);

// Publishes the record's public fields as the readers' new view (a no-op
// when nothing they see changed). REQUIRES: the caller holds the record's lock.
void publish_view(const ConnectionRecord& record, bool poisoned = false);

// One line in the record's log (the record, then the LogBuffer's lock); a
// message goes there as its text.
void append_log(ConnectionRecord& record, std::string_view message);
void append_log(ConnectionRecord& record, const Message& message);

// ---- The front end's view of the record (ConnectionSnapshot: connection_state.h) ----

// REQUIRES: the caller holds the record's lock. Takes the LogBuffer's lock for
// the copy of the lines.
ConnectionSnapshot take_connection_snapshot(const ConnectionRecord& record);
OrderedJson connection_snapshot(const ConnectionRecord& record);

// Emits "connection://state" with the snapshot to every listening window; a
// failed emit is ignored. REQUIRES: the caller holds the record's lock.
void emit_connection_state(host::EventHub& events, const ConnectionRecord& record);

// What a check through the core's node found: `answered` false sets
// `node_unanswered`, true clears it; sent to every page through `events`
// when it changed. Only while `seen` is still the controller of the core
// that is CONNECTED: an answer about a core since replaced counts for nothing.
// REQUIRES: the caller holds the record's lock.
void note_node_answer(ConnectionRecord& record, host::EventHub* events, const ControllerAccess& seen, bool answered);

// While the TUN service holds traffic and no core of ours serves, the status
// message says so: {"key":"native.tunGuardBlocking","values":{"error":<the
// previous message>}}. Otherwise nothing changes.
void mark_guard_blocking(ConnectionRecord& record);

}  // namespace qm
