#include "connection/mode_switch.h"

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connection.h"
#include "connection/connection_commands.h"
#include "connection/connection_steps.h"
#include "connection/controller.h"
#include "connection/connect_driver.h"
#include "connection/settled_lock.h"
#include "connection/profile_commands.h"
#include "connection/route_carrier.h"
#include "connection/system_proxy.h"
#include "connection/tun_config.h"
#include "connection/tun_session.h"
#include "host/app.h"
#include "host/args.h"
#include "platform/atomic_file.h"
#include "settings/profile.h"
#include "config_policy/config_policy.h"

namespace qm {

namespace {

// A running connection moves between these modes by the protected switch
// (see the header); any other change of mode stops it first.
bool allows_protected_switch(ConnectionMode mode) {
  return mode == ConnectionMode::kTun || mode == ConnectionMode::kSystem;
}

bool is_changing(ConnectionState state) {
  return state != ConnectionState::kIdle && state != ConnectionState::kFailed;
}

// The new configuration is built the way the connect will build it, so a
// switch that cannot work fails before the service blocks anything.
// REQUIRES: `checked` passed validate_core_config_text.
Status dry_run(const ConnectionRecord& record, const std::string& checked, ConnectionMode mode) {
  ASSIGN_OR_RETURN(Json config, parse_json_strict(checked));
  RETURN_IF_ERROR(build_tun_config(config, mode == ConnectionMode::kTun, record.network.tun));
  ASSIGN_OR_RETURN(ControllerAccess access, reserve_controller_endpoint());
  set_controller_options(access, config);
  ASSIGN_OR_RETURN(config, sanitize_tun_config(std::move(config)));
  return {};
}

// The switch's hold of the record: the lock, let go for each connect (the
// driver takes it for its own changes) and taken again after it. The
// operation stays the switch's throughout.
class SwitchHold {
 public:
  SwitchHold(ConnectionRecordLock& record, LockedConnectionRecord locked) : record_(record) { held_.emplace(std::move(locked)); }

  ConnectionRecord& record() { return **held_; }

  // `ask` (a request to the TUN service) with the lock let go.
  template <class Ask>
  Status without_lock(Ask ask) {
    held_.reset();
    Status answered = ask();
    held_.emplace(record_.lock());
    return answered;
  }

  // The connect and the switch's end, each taking the lock for itself.
  Status connect_and_finish(host::EventHub* events) {
    held_.reset();
    Status connected = run_connect(record_, events);
    if (connected) connected = finish_tun_switch(record_);
    held_.emplace(record_.lock());
    return connected;
  }

 private:
  ConnectionRecordLock& record_;
  std::optional<LockedConnectionRecord> held_;
};

// The file gets `profile`'s text, which the record keeps as validated.
void store_validated(ConnectionRecord& record, std::shared_ptr<const std::string> profile) {
  record.stored_carrier = carrier_group_of_text(*profile);
  record.validated_profile = written_profile(std::move(profile), record.network,
                                             record.revisions->current(host::StateDocument::kProfile), *record.profile_path);
}

// `origin` names what a new profile text was built from; none when the
// text is the stored one.
Status restart_with(SwitchHold& hold, host::EventHub* events, std::shared_ptr<const std::string> profile,
                    ConnectionMode mode, const std::optional<ProfileOrigin>& origin) {
  ConnectionRecord& record = hold.record();
  RETURN_IF_ERROR(take_and_stop_core(record));
  record.controller.reset();
  RETURN_IF_ERROR(atomic_write_file(*record.profile_path, *profile));
  if (origin) mark_profile_stored(record, *origin);
  store_validated(record, std::move(profile));
  record.mode = mode;
  return hold.connect_and_finish(events);
}

// `previous` is the profile as the switch found it: its file's text, and
// what the record kept as validated for it when that still held.
struct PreviousProfile {
  std::string text;
  std::optional<ValidatedProfile> validated;
};

Status restore_previous(SwitchHold& hold, host::EventHub* events, const PreviousProfile& previous,
                        ConnectionMode previous_mode, const ProfileOrigin& previous_origin) {
  ConnectionRecord& record = hold.record();
  RETURN_IF_ERROR(take_and_stop_core(record));
  record.controller.reset();
  record.proxy_backup.reset();
  RETURN_IF_ERROR(restore_system_proxy(record));
  RETURN_IF_ERROR(atomic_write_file(*record.profile_path, previous.text));
  if (record.profile_origin != previous_origin) mark_profile_stored(record, previous_origin);
  // A text the switch found unvalidated is validated by the connect below.
  if (previous.validated) {
    store_validated(record, previous.validated->text);
  } else {
    record.validated_profile.reset();
    record.stored_carrier = carrier_group_of_text(previous.text);
  }
  record.mode = previous_mode;
  record.state = ConnectionState::kReconnecting;
  return hold.connect_and_finish(events);
}

// The new core serves but the switch could not be finished: keep it.
Status keep_running_with_error(ConnectionRecord& record, const Error& error) {
  record.auto_reconnect = true;
  write_connection_intent(record.intent_path, true, *record.logs, record.deps.write_file);
  record.message = Message::of(error);
  mark_guard_blocking(record);
  return fail(record.message.error());
}

}  // namespace

Status finish_tun_switch(ConnectionRecordLock& record) {
  TunSession* session = nullptr;
  std::shared_ptr<TunServiceClient> service;
  std::filesystem::path key_file;
  bool arm = false;
  {
    LockedConnectionRecord locked = record.lock();
    ConnectionRecord& current = *locked;
    if (!current.switch_pending) return {};
    bool tun = current.mode == ConnectionMode::kTun;
    if (tun) {
      current.proxy_backup.reset();
      RETURN_IF_ERROR(restore_system_proxy(current));
    }
    arm = tun && current.network.tun.kill_switch;
    session = hosted_session(current.process);
    if (!session) {
      // The new core runs beside us: the service has no session of ours to
      // hand the guard to, so the block it holds for the switch is lifted.
      if (tun || !current.process || !current.tun_key_path) return fail(keys::kTunCoreStopped);
      service = current.deps.tun_service;
      key_file = *current.tun_key_path;
    }
  }
  // The service is asked without the lock; the session is the operation's.
  Status told = session ? finish_tun_service_switch(*session, arm) : lift_switch_block(*service, key_file);
  RETURN_IF_ERROR(told);
  LockedConnectionRecord locked = record.lock();
  locked->switch_pending = false;
  locked->tun_guard_armed = locked->traffic_blocked = arm;
  return {};
}

namespace {

// The protected switch of a running connection (see the header), as the
// record's operation.
Status switch_connection_mode(SwitchHold& hold, host::EventHub* events, ConnectionMode mode,
                              const std::optional<std::string>& config, const std::optional<ProfileOrigin>& origin) {
  ConnectionRecord& record = hold.record();
  if (!record.profile_path) return fail(keys::kImportSubscriptionFirst);
  PreviousProfile previous;
  ASSIGN_OR_RETURN(previous.text, read_profile_text(*record.profile_path));
  previous.validated = kept_profile(*record.profile_path, record.network, record.revisions->current(host::StateDocument::kProfile),
                                    record.validated_profile);
  // A new profile is validated here, once; the stored one only when the
  // record no longer holds it as validated.
  std::shared_ptr<const std::string> candidate;
  if (!config && previous.validated) {
    candidate = previous.validated->text;
  } else {
    ASSIGN_OR_RETURN(std::string checked, validate_core_config_text(config ? *config : previous.text, record.network));
    candidate = std::make_shared<const std::string>(std::move(checked));
  }
  RETURN_IF_ERROR(dry_run(record, *candidate, mode));
  RETURN_IF_ERROR(check_system_proxy_store(record, mode));
  if (!record.tun_key_path) return fail(keys::kTunServiceNotInitialized);
  std::shared_ptr<TunServiceClient> service = record.deps.tun_service;
  Status protected_switch =
      hold.without_lock([&service, key_file = *record.tun_key_path] { return request_protect_switch(*service, key_file); });
  // A new profile for the system proxy needs no service: one that does not
  // run blocks nothing, and the core is replaced without its block.
  bool unguarded = !protected_switch && protected_switch.error().key == keys::kTunServiceNotRunning &&
                   record.mode != ConnectionMode::kTun && mode != ConnectionMode::kTun;
  if (!protected_switch && !unguarded) return protected_switch;

  record.traffic_blocked = record.switch_pending = !unguarded;
  record.auto_reconnect = false;
  clear_restart_schedule(record.restart);
  RETURN_IF_ERROR(apply_event(record, ConnectionEvent::kCoreExited));
  record.message = keys::kStatusConnecting;
  emit_state(events, record);

  ConnectionMode previous_mode = record.mode;
  ProfileOrigin previous_origin = record.profile_origin;
  std::optional<ProfileOrigin> new_origin;
  if (config) new_origin = origin.value_or(ProfileOrigin{});
  Status switched = restart_with(hold, events, std::move(candidate), mode, new_origin);
  if (switched) {
    record.auto_reconnect = true;
    note_connected(record.restart, MonotonicClock::now());
    write_connection_intent(record.intent_path, true, *record.logs, record.deps.write_file);
    return {};
  }
  const Error e1 = switched.error();
  if (record.state == ConnectionState::kConnected) return keep_running_with_error(record, e1);

  Status restored = restore_previous(hold, events, previous, previous_mode, previous_origin);
  record.mode = previous_mode;
  if (restored) {
    record.auto_reconnect = true;
    write_connection_intent(record.intent_path, true, *record.logs, record.deps.write_file);
    return fail(Message::of(e1).error());
  }
  const Error e2 = restored.error();
  if (record.state == ConnectionState::kConnected) return keep_running_with_error(record, e2);
  (void)take_and_stop_core(record);
  record.controller.reset();
  record.state = ConnectionState::kFailed;
  // Each failure is a message of its own (joined, neither could be shown
  // in words): the switch's is the status line, the failed return to the
  // previous profile a log line.
  append_log(record, e2.text());
  record.message = Message::of(e1);
  mark_guard_blocking(record);
  write_connection_intent(record.intent_path, false, *record.logs, record.deps.write_file);
  return fail(record.message.error());
}

Status set_connection_mode_locked(ConnectionRecordLock& record, LockedConnectionRecord guard, host::EventHub* events,
                                  ConnectionMode mode, const std::optional<std::string>& config,
                                  const std::optional<ProfileOrigin>& origin) {
  if (guard.poisoned()) return fail(kPoisonedLockText);
  ConnectionRecord& current = *guard;
  bool connected = current.state == ConnectionState::kConnected;
  if (mode == current.mode && !(connected && config)) return {};
  if (connected && allows_protected_switch(current.mode) && allows_protected_switch(mode)) {
    if (config && origin) {
      RETURN_IF_ERROR(host::expect_revision(*current.revisions, host::StateDocument::kSubscriptions, origin->basis));
    }
    std::uint64_t before = current.revisions->current(host::StateDocument::kProfile);
    current.operation.begin();
    OperationEnd operation(record);
    SwitchHold hold(record, std::move(guard));
    Status switched = switch_connection_mode(hold, events, mode, config, origin);
    ConnectionRecord& after = hold.record();
    emit_state(events, after);
    if (events && after.revisions->current(host::StateDocument::kProfile) != before) announce_profile(*events, after);
    operation.end(after);
    return switched;
  }
  if (mode == current.mode) return {};
  if (is_changing(current.state)) return fail(keys::kDisconnectToChangeMode);
  current.mode = mode;
  return {};
}

}  // namespace

Status set_connection_mode_blocking(ConnectionRecordLock& record, host::EventHub* events, ConnectionMode mode,
                                    const std::optional<std::string>& config, const std::optional<ProfileOrigin>& origin) {
  return set_connection_mode_locked(record, lock_settled(record), events, mode, config, origin);
}

boost::asio::awaitable<Result<Json>> set_connection_mode_command(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string text, host::arg<std::string>(call, "mode"));
  CO_ASSIGN_OR_RETURN(std::optional<std::string> config, host::optional_arg<std::string>(call, "config"));
  CO_ASSIGN_OR_RETURN(std::optional<ProfileOrigin> origin, origin_arg(call));
  std::optional<ConnectionMode> parsed = parse_connection_mode(text);
  if (!parsed) co_return fail(keys::kConnectionModeInvalid);
  ConnectionMode mode = *parsed;
  host::EventHub* events = call.app ? &call.app->events() : nullptr;
  CO_ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  LockedConnectionRecord locked = co_await async_lock_settled(*record);
  // Named: see host/command_table.h.
  auto body = [&record, &locked, events, mode, &config, &origin]() -> Result<Json> {
    RETURN_IF_ERROR(set_connection_mode_locked(*record, std::move(locked), events, mode, config, origin));
    return Json(nullptr);
  };
  Result<Json> answer = co_await call.runtime->run_blocking(std::move(body));
  co_return answer;
}

}  // namespace qm
