#pragma once

// The profile commands. They live beside the connection because a save must
// see the record's state and clearing the profile ends the connection; the
// profile's validation is in settings/profile.h.
//
// The commands try the record's lock (save, mirror) or wait for it without a
// thread (clear); see each below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "settings/profile.h"

namespace qm {

namespace host {
class EventHub;
struct Invoke;
}  // namespace host

// Ends the connection before the profile goes: the disconnect with the TUN
// guard released. Called with the record's lock held.
using StopConnection = std::function<Status(ConnectionRecord&)>;

enum class ProfileStore {
  kSave,    // only while IDLE or FAILED; sets "native.subscriptionSaved"
  kMirror,  // any state; the status message stays
};

// save_profile {config, origin?} / mirror_profile {config, origin?}
// (blocking): validate with the record's settings, write "config.json"
// (0600) through the atomic writer, make it the record's profile with its
// origin (connection_state.h), log "log.profileSaved"; answer {"revision",
// "carrier"}: the profile's new revision and the group its catch-all goes
// to when no node pick reaches it (route_carrier.h; text or null), and
// announce "state://profile" to every page.
// A mirror while a core runs names the running profile anew: the file
// matches the core again. Never wait for the record's lock, nor for a
// connect, restart or switch under way: "native.connectionBusy". A refused save answers
// "native.disconnectToSaveProfile"; an origin built on subscriptions
// another page has changed since, "native.stateChanged". Any failure
// leaves file, profile path, origin and message as they were.
Result<Json> save_profile(host::Invoke& call);
Result<Json> mirror_profile(host::Invoke& call);
// `carrier`, when given, gets the stored profile's carrier group.
Result<std::uint64_t> store_profile(PoisonMutex<ConnectionRecord>& core, const std::filesystem::path& data_dir,
                                    std::string_view config, ProfileStore kind, const ProfileOrigin& origin = {},
                                    std::optional<std::string>* carrier = nullptr);

// The `origin` argument of the profile commands, when given.
Result<std::optional<ProfileOrigin>> origin_arg(const host::Invoke& call);

// The stored profile now holds what `origin` was built from: counts the
// profile's change and answers its revision. REQUIRES: the record's lock.
std::uint64_t mark_profile_stored(ConnectionRecord& record, ProfileOrigin origin);

// Nothing, or "native.stateChanged" when `seen` is given and is not the
// stored profile's revision, or when the stored profile rests on
// subscriptions changed since it was built: a page that is behind starts
// nothing another page replaced. REQUIRES: the record's lock.
Status check_profile_current(const ConnectionRecord& record, std::optional<std::uint64_t> seen);

// Sends "state://profile" {"revision", "subscription", "node", "carrier"}
// of the stored profile. REQUIRES: the record's lock.
void announce_profile(host::EventHub& events, const ConnectionRecord& record);

// clear_profile (async): waits for the record's lock without a thread
// (connection_commands.h; a poisoned lock answers kPoisonedLockText),
// disconnects, deletes the stored profile (one already gone is fine),
// forgets it and its origin (a change of the profile, announced), sets
// "native.signedOutProfileCleared" and logs "log.signedOut"; answers null. A failed disconnect or delete keeps the
// profile path. clear_stored_profile is the body, with the lock taken.
boost::asio::awaitable<Result<Json>> clear_profile(host::Invoke& call);
Status clear_stored_profile(LockedConnectionRecord locked, const StopConnection& stop, host::EventHub* events = nullptr);

}  // namespace qm
