/*
 * Validates a profile text, writes it to disk and keeps the connection record in step with the
 * file, or ends the connection and forgets the profile. Save and mirror share one path: arguments
 * are read, store_profile checks and writes under the record's lock, and the change is announced
 * once that lock is released. Clearing runs wholly under the lock, its announcement included. Both
 * paths count the change through mark_profile_stored, and check_profile_current compares a page's
 * view with that count.
 */
#include "connection/profile_commands.h"

#include <memory>
#include <string>
#include <system_error>

#include "base/app_identity.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/connection.h"
#include "connection/connection_commands.h"
#include "connection/locked_command.h"
#include "connection/route_carrier.h"
#include "host/app.h"
#include "host/args.h"
#include "host/state_revisions.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Signing out ends the connection the way a disconnect does, TUN guard
// released included: no traffic stays blocked for a profile that is gone.
Status cleared_connection_stop(ConnectionRecord& record) { return stop_connection(record, true); }

fs::path data_directory() { return platform::resolve_app_dirs(kAppIdentifier).data; }

Result<Json> store_profile_command(host::Invoke& call, ProfileStore kind) {
  ASSIGN_OR_RETURN(std::string config, host::arg<std::string>(call, "config"));
  ASSIGN_OR_RETURN(std::optional<ProfileOrigin> origin, origin_arg(call));
  ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  std::optional<std::string> carrier;
  ASSIGN_OR_RETURN(std::uint64_t revision,
                   store_profile(*record, data_directory(), config, kind, origin.value_or(ProfileOrigin{}), &carrier));
  Json carrier_json = carrier ? Json(*carrier) : Json(nullptr);
  if (call.app) {
    // The record's lock is already released here, so the announcement uses the revision and
    // carrier that store_profile returned. Reading the record again could mix in a later store.
    host::announce_state(call.app->events(), host::StateDocument::kProfile, revision,
                         Json{{"subscription", origin ? origin->subscription : ""},
                              {"node", origin ? origin->node : ""},
                              {"carrier", carrier_json}});
  }
  return Json{{"revision", revision}, {"carrier", carrier_json}};
}

}  // namespace

Result<std::optional<ProfileOrigin>> origin_arg(const host::Invoke& call) {
  ASSIGN_OR_RETURN(std::optional<Json> value, host::optional_arg<Json>(call, "origin"));
  if (!value) return std::optional<ProfileOrigin>();
  Result<ProfileOrigin> origin = parse_profile_origin(*value);
  // The parse error is wrapped so that the answer names the argument at fault, "origin".
  if (!origin) return fail(host::invalid_record_argument(call.cmd, "origin", origin.error().text()));
  return std::optional<ProfileOrigin>(std::move(*origin));
}

std::uint64_t mark_profile_stored(ConnectionRecord& record, ProfileOrigin origin) {
  record.profile_origin = std::move(origin);
  return record.revisions->advance(host::StateDocument::kProfile);
}

Status check_profile_current(const ConnectionRecord& record, std::optional<std::uint64_t> seen) {
  RETURN_IF_ERROR(host::expect_revision(*record.revisions, host::StateDocument::kProfile, seen));
  // This check does not depend on `seen`: a profile built on subscriptions revision 0 is refused
  // once that revision is 1, even for a page that passes no revision.
  return host::expect_revision(*record.revisions, host::StateDocument::kSubscriptions, record.profile_origin.basis);
}

void announce_profile(host::EventHub& events, const ConnectionRecord& record) {
  host::announce_state(events, host::StateDocument::kProfile, record.revisions->current(host::StateDocument::kProfile),
                       Json{{"subscription", record.profile_origin.subscription},
                            {"node", record.profile_origin.node},
                            {"carrier", record.stored_carrier ? Json(*record.stored_carrier) : Json(nullptr)}});
}

Result<std::uint64_t> store_profile(PoisonMutex<ConnectionRecord>& core, const fs::path& data_dir, std::string_view config,
                                    ProfileStore kind, const ProfileOrigin& origin, std::optional<std::string>* carrier) {
  RETURN_IF_ERROR(create_private_directories(data_dir));
  fs::path file = data_dir / kProfileFile;
  // The lock is held until the function returns, so the checks, the write and the record's new
  // fields form one step for whoever locks the record next.
  auto [state, locked] = core.try_lock();
  if (!locked) return fail(keys::kConnectionBusy);
  ConnectionRecord& record = **locked;
  // The connect, restart or switch under way reads and writes this file.
  if (record.operation.under_way()) return fail(keys::kConnectionBusy);
  if (kind == ProfileStore::kSave && record.state != ConnectionState::kIdle &&
      record.state != ConnectionState::kFailed) {
    return fail(keys::kDisconnectToSaveProfile);
  }
  // A page that built this profile on subscriptions another page has
  // changed since would store (and then connect) what it no longer shows.
  RETURN_IF_ERROR(host::expect_revision(*record.revisions, host::StateDocument::kSubscriptions, origin.basis));
  ASSIGN_OR_RETURN(std::string text, validate_core_config_text(config, record.network));
  // Everything that can refuse the profile comes before the record is touched. A failed write
  // returns here with the path, origin and message unchanged.
  RETURN_IF_ERROR(atomic_write_file(file, text));
  record.profile_path = file;
  std::uint64_t revision = mark_profile_stored(record, origin);
  // This has to read `text` before it is moved into the validated profile below.
  record.stored_carrier = carrier_group_of_text(text);
  if (carrier) *carrier = record.stored_carrier;
  // The one validation this profile gets: a connect starts from it while
  // the file stays as written here.
  record.validated_profile =
      written_profile(std::make_shared<const std::string>(std::move(text)), record.network, revision, file);
  // The running profile gets the same revision as the stored one, so the two compare equal after a
  // mirror. Without a core there is nothing to rename.
  if (kind == ProfileStore::kMirror && record.process) record.running_profile = RunningProfile{revision, origin};
  if (kind == ProfileStore::kSave) record.message = keys::kSubscriptionSaved;
  append_log(record, keys::kLogProfileSaved);
  return revision;
}

Status clear_stored_profile(LockedConnectionRecord locked, const StopConnection& stop, host::EventHub* events) {
  if (locked.poisoned()) return fail(kPoisonedLockText);
  ConnectionRecord& record = *locked;
  // Stopping comes first and may fail. Returning then leaves the file and its path alone, so the
  // sign-out can be tried again.
  RETURN_IF_ERROR(stop(record));
  if (record.profile_path) {
    std::error_code ec;
    fs::file_status status = fs::status(*record.profile_path, ec);
    // A file that is already missing skips the removal, and the path is still forgotten below.
    if (!ec && fs::exists(status)) {
      // A file that vanishes after the check is no error either: remove then returns false and
      // leaves `ec` clear.
      fs::remove(*record.profile_path, ec);
      if (ec) return fail(keys::kCommandFailed, io_error_text(ec) + ": " + record.profile_path->string());
    }
    record.profile_path.reset();
  }
  record.validated_profile.reset();
  record.stored_carrier.reset();
  // Clearing counts as a change of the profile, so a page that still holds the old revision is
  // seen to be behind. The carrier is reset before this because announce_profile reads the record
  // as it stands.
  mark_profile_stored(record, ProfileOrigin{});
  if (events) announce_profile(*events, record);
  record.message = keys::kSignedOutProfileCleared;
  append_log(record, keys::kLogSignedOut);
  return {};
}

Result<Json> save_profile(host::Invoke& call) { return store_profile_command(call, ProfileStore::kSave); }

Result<Json> mirror_profile(host::Invoke& call) { return store_profile_command(call, ProfileStore::kMirror); }

boost::asio::awaitable<Result<Json>> clear_profile(host::Invoke& call) {
  host::EventHub* events = call.app ? &call.app->events() : nullptr;
  // `events` is captured by value because clear_profile is no coroutine: its locals are gone once
  // it returns the awaitable, before the body has to have run.
  return with_record_lock(call, [events](LockedConnectionRecord locked) -> Result<Json> {
    RETURN_IF_ERROR(clear_stored_profile(std::move(locked), cleared_connection_stop, events));
    return Json(nullptr);
  });
}

}  // namespace qm
