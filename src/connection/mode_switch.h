#pragma once

// The connection mode ("tun", "system", "manual") and the protected switch
// of a running connection between "tun" and "system" (or a new profile in
// the same mode): the TUN service blocks traffic, the core is replaced
// through the connect flow, and the block is lifted, or kept as the kill
// switch, only once the new core runs.
//
// When the switch fails and the previous mode is brought back, the profile
// file gets the PREVIOUS text again, not the candidate: a rejected
// re-apply must not cost the user the profile that worked.
//
// A live switch is the record's operation (record_operation.h): the lock is
// held for the switch's own steps (the dry run, the TUN service's requests,
// the files) and let go while each of its connects runs (connect_driver.h).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "connection/connection_record.h"

namespace qm {

namespace host {
class App;
class EventHub;
}  // namespace host

// The command body after the mode check, once no other operation is under
// way (a poisoned lock answers kPoisonedLockText). A new `config` is
// validated once and is the stored profile from then on, with `origin`
// (profile_commands.h); one built on subscriptions changed since is refused
// ("native.stateChanged") before anything stops.
Status set_connection_mode_blocking(ConnectionRecordLock& record, host::EventHub* events, ConnectionMode mode,
                                    const std::optional<std::string>& config,
                                    const std::optional<ProfileOrigin>& origin = std::nullopt);

// Last step of a switch, by the driver of the operation under way;
// nothing unless a switch is pending. The lock is let go while the TUN
// service is asked.
Status finish_tun_switch(ConnectionRecordLock& record);

}  // namespace qm
