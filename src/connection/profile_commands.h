#pragma once

// The profile commands. They live beside the connection because a save must
// see the record's state and clearing the profile ends the connection; the
// profile's validation is in settings/profile.h.
//
// The commands try the record's lock (save, mirror) or wait for it without a
// thread (clear); see each below.

#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "settings/profile.h"

namespace qm {

namespace host {
struct Invoke;
}  // namespace host

// Ends the connection before the profile goes: the disconnect with the TUN
// guard released. Called with the record's lock held.
using StopConnection = std::function<Status(ConnectionRecord&)>;

enum class ProfileStore {
  kSave,    // only while IDLE or FAILED; sets "native.subscriptionSaved"
  kMirror,  // any state; the status message stays
};

// save_profile {config} / mirror_profile {config} (blocking): validate with
// the record's settings, write "config.json" (0600) through the atomic
// writer, make it the record's profile, log "log.profileSaved"; answer null.
// Never wait for the record's lock: "native.connectionBusy". A refused save
// answers "native.disconnectToSaveProfile". Any failure leaves file,
// profile path and message as they were.
Result<Json> save_profile(host::Invoke& call);
Result<Json> mirror_profile(host::Invoke& call);
Status store_profile(PoisonMutex<ConnectionRecord>& core, const std::filesystem::path& data_dir, std::string_view config,
                     ProfileStore kind);

// clear_profile (async): waits for the record's lock without a thread
// (connection_commands.h; a poisoned lock answers kPoisonedLockText),
// disconnects, deletes the stored profile (one already gone is fine),
// forgets it, sets "native.signedOutProfileCleared" and logs
// "log.signedOut"; answers null. A failed disconnect or delete keeps the
// profile path. clear_stored_profile is the body, with the lock taken.
boost::asio::awaitable<Result<Json>> clear_profile(host::Invoke& call);
Status clear_stored_profile(LockedConnectionRecord locked, const StopConnection& stop);

}  // namespace qm
