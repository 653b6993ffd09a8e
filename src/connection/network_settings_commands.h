#pragma once

// The two network settings commands. They live beside the connection
// because a save must see the record's state and may have to release the TUN
// service's guard first; the record and its JSON are in
// settings/network_settings.h.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "connection/connection_record.h"
#include "settings/network_settings.h"

namespace qm {

namespace host {
struct Invoke;
}  // namespace host

// Releases the TUN service's traffic guard when the kill switch is turned
// off. Called with the record's lock held.
using TunGuardRelease = std::function<Status(ConnectionRecord&)>;

// load_network_settings (async): the record's copy. Waits for the record's lock
// without holding a thread, as every read of the record does: right after
// start the start-up work holds it, and a page asking then must get the
// settings, not "native.connectionBusy". A poisoned lock answers
// kPoisonedLockText.
boost::asio::awaitable<Result<OrderedJson>> load_network_settings(host::Invoke& call);

// save_network_settings {settings, basis?} (blocking): checks, stores and
// applies the settings; answers them as saved (ipv6Chosen true) and
// announces "state://network" to every page. Try-locks the record
// ("native.connectionBusy", also while a connect, restart or switch is
// under way); only IDLE or FAILED
// ("native.disconnectToChangeNetwork"); `basis`, the network settings'
// revision the page's form was filled from, must be current
// ("native.stateChanged"); then the port check. When the kill switch goes
// from on to off, the guard is released before anything is written, so a
// failed release leaves file and memory as they were; a failed write leaves
// the file and the record's copy as they were.
Result<OrderedJson> save_network_settings(host::Invoke& call);

struct SavedNetworkSettings {
  NetworkSettings settings;
  std::uint64_t revision = 0;  // the network settings' new revision
};
Result<SavedNetworkSettings> save_network_settings_body(PoisonMutex<ConnectionRecord>& core, NetworkSettings settings,
                                                        const std::filesystem::path& file,
                                                        const TunGuardRelease& release_guard,
                                                        std::optional<std::uint64_t> basis = std::nullopt);

}  // namespace qm
