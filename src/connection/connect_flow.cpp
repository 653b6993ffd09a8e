// A page's connect around the driver (connect_driver.h): the refusals and
// the fresh start under the record's lock, the TUN service's question
// without it, the driver, and the outcome (the state, the intent, the
// failure's clean-up) under the lock again, which ends the operation.

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connect_driver.h"
#include "connection/connection.h"
#include "connection/connection_steps.h"
#include "connection/mode_switch.h"
#include "connection/profile_commands.h"
#include "connection/settled_lock.h"
#include "connection/system_proxy.h"
#include "host/runtime.h"

namespace qm {

namespace {

// What the opening of a connect leaves for the rest of it.
struct ConnectOpening {
  ConnectionMode previous_mode = ConnectionMode::kSystem;
  // A failure once the operation began: no core was started; the outcome's
  // clean-up follows.
  std::optional<Error> failure;
  // The TUN service is asked whether it still blocks traffic for this
  // client (a kill switch or a switch left behind): the key file, and the
  // channel to ask on.
  std::optional<std::filesystem::path> service_key;
  std::shared_ptr<TunServiceClient> service;
  // The session a switch to or from manual mode left: this connect takes it
  // over or ends it, whatever its outcome.
  std::optional<CarriedSession> carried;
};

// The connect's fresh start: the contract's start, the old core and the
// system proxy out of the way, a new restart budget.
Status start_fresh(ConnectionRecord& record, ConnectOpening& opening) {
  if (!record.profile_path) return fail(keys::kSignInAndImportFirst);
  RETURN_IF_ERROR(apply_event(record, ConnectionEvent::kStart));
  opening.carried = std::exchange(record.carried_session, std::nullopt);
  RETURN_IF_ERROR(take_and_stop_core(record));
  RETURN_IF_ERROR(restore_system_proxy(record));
  record.auto_reconnect = true;
  clear_restart_schedule(record.restart);
  // A switch's connect goes on with the carried connection from its first
  // moment: the pages read the traffic totals by it while this connect asks
  // the TUN service and prepares, and a moment without it would show them
  // at nothing.
  record.connected_at = adopt_session(opening.carried, MonotonicClock::now());
  if (!record.connected_at) record.core_absence = CoreAbsence{};
  if (record.mode != ConnectionMode::kTun && !record.switch_pending && record.tun_key_path &&
      std::filesystem::exists(*record.tun_key_path)) {
    opening.service_key = record.tun_key_path;
    opening.service = record.deps.tun_service;
  }
  return {};
}

// Under the record's lock, once nothing else is under way: the refusals that
// leave everything as it was, then the operation begins.
Result<ConnectOpening> open_connect(LockedConnectionRecord guard, host::EventHub* events, ConnectionMode mode,
                                    std::optional<std::uint64_t> profile) {
  if (guard.poisoned()) return fail(kPoisonedLockText);
  ConnectionRecord& record = *guard;
  if (record.state != ConnectionState::kIdle && record.state != ConnectionState::kFailed) {
    return fail(keys::kCannotConnectNow);
  }
  RETURN_IF_ERROR(check_profile_current(record, profile));
  record.interrupt.rearm();
  // A desktop without a proxy store the client can write: nothing starts
  // and nothing is written, and the page offers manual mode.
  if (mode == ConnectionMode::kSystem && !record.deps.internet_settings) {
    Status refused = check_system_proxy_store(record, mode);
    record.message = Message::of(refused.error());
    append_log(record, record.message);
    emit_state(events, record);
    return fail(refused.error());
  }
  ConnectOpening opening;
  opening.previous_mode = std::exchange(record.mode, mode);
  record.operation.begin();
  if (Status started = start_fresh(record, opening); !started) opening.failure = started.error();
  return opening;
}

// Without the lock: the TUN service is asked, and told to hold its block
// for the new core like a switch; then "preparing" for every page.
Status prepare_connect(ConnectionRecordLock& record, host::EventHub* events, const ConnectOpening& opening) {
  bool blocked = false;
  if (opening.service_key) {
    Result<TunResponse> status = tun_service_status_request(*opening.service, *opening.service_key);
    // A service that does not run holds no block for anyone: the system
    // proxy and manual mode go on without it. One that answers wrongly or
    // too late may still block, and the connect says so.
    if (!status && status.error().key != keys::kTunServiceNotRunning) return fail(status.error());
    if (status && (status->blocking || status->protection_requested)) {
      RETURN_IF_ERROR(request_protect_switch(*opening.service, *opening.service_key));
      blocked = true;
    }
  }
  LockedConnectionRecord locked = record.lock();
  if (blocked) locked->traffic_blocked = locked->switch_pending = true;
  locked->message = keys::kStatusPreparing;
  emit_state(events, *locked);
  return {};
}

// The outcome, and the operation's end: a core that serves is CONNECTED
// with the intent true; a failure takes back what the connect changed (the
// core stopped without the lock, the system proxy restored, the mode the
// page had) unless the new core serves and only the switch's end failed.
// Every page gets the state; the failure is answered as the status line.
Result<OrderedJson> close_connect(ConnectionRecordLock& record, host::EventHub* events, const ConnectOpening& opening,
                                  Status outcome, OperationEnd& operation) {
  if (outcome) outcome = finish_tun_switch(record);
  {
    LockedConnectionRecord guard = record.lock();
    ConnectionRecord& current = *guard;
    if (outcome) {
      const MonotonicTime now = MonotonicClock::now();
      if (!current.connected_at) current.connected_at = now;
      note_core_back(current.core_absence, now);
      note_connected(current.restart, now);
      write_connection_intent(current.intent_path, true, *current.logs, current.deps.write_file);
      // Every page follows the connection through this event, not only the
      // one whose call this answers.
      emit_state(events, current);
      operation.end(current);
      return connection_snapshot(current);
    }
    current.connected_at.reset();
    current.core_absence = CoreAbsence{};
    if (current.state == ConnectionState::kConnected && current.switch_pending) {
      current.message = Message::of(outcome.error());
      mark_guard_blocking(current);
      emit_state(events, current);
      operation.end(current);
      return fail(current.message.error());
    }
  }
  Status cleaned = stop_core_and_restore_proxy(record);
  LockedConnectionRecord guard = record.lock();
  ConnectionRecord& current = *guard;
  current.mode = opening.previous_mode;
  if (cleaned) {
    (void)apply_event(current, ConnectionEvent::kFail);
    write_connection_intent(current.intent_path, false, *current.logs, current.deps.write_file);
    current.message = Message::of(outcome.error());
    mark_guard_blocking(current);
  } else {
    block_after_failed_cleanup(current, cleaned.error().text());
  }
  emit_state(events, current);
  operation.end(current);
  return fail(current.message.error());
}

}  // namespace

Result<OrderedJson> connect_blocking(host::EventHub* events, ConnectionRecordLock& record, ConnectionMode mode,
                                     std::optional<std::uint64_t> profile) {
  ASSIGN_OR_RETURN(ConnectOpening opening, open_connect(lock_settled(record), events, mode, profile));
  OperationEnd operation(record);
  Status outcome = opening.failure ? Status(fail(*opening.failure)) : prepare_connect(record, events, opening);
  if (outcome) outcome = run_connect(record, events);
  return close_connect(record, events, opening, std::move(outcome), operation);
}

boost::asio::awaitable<Result<OrderedJson>> connect_async(host::EventHub* events, ConnectionRecordLock& record,
                                                          host::Runtime& runtime, ConnectionMode mode,
                                                          std::optional<std::uint64_t> profile) {
  LockedConnectionRecord locked = co_await async_lock_settled(record);
  Result<ConnectOpening> opened =
      co_await runtime.run_blocking([&] { return open_connect(std::move(locked), events, mode, profile); });
  if (!opened) co_return fail(opened.error());
  OperationEnd operation(record);
  Status outcome;
  if (opened->failure) {
    outcome = fail(*opened->failure);
  } else {
    outcome = co_await runtime.run_blocking([&] { return prepare_connect(record, events, *opened); });
  }
  if (outcome) outcome = co_await drive_connect(record, events, runtime);
  co_return co_await runtime.run_blocking(
      [&] { return close_connect(record, events, *opened, std::move(outcome), operation); });
}

}  // namespace qm
