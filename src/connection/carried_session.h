#pragma once

// The session a switch to or from manual mode keeps. Such a switch is a
// disconnect and a connect (a running core cannot be turned to or from
// manual mode), yet to the user it is one connection: its age and its
// traffic totals go on. The disconnect of the switch marks the session as
// carried; the connect that follows within kCarryWindow starts from the
// carried moment, and the traffic totals follow that moment
// (traffic/connections_monitor.h). A plain disconnect, a connect after the
// window or a failed connect ends the session.
//
// Pure functions of the time they are given; the record keeps their
// result (connection_record.h `carried_session`).

#include <chrono>
#include <optional>

#include "connection/recovery.h"

namespace qm {

inline constexpr std::chrono::seconds kCarryWindow{10};

struct CarriedSession {
  MonotonicTime connected_at;  // when the carried connection came up
  MonotonicTime until;         // the last moment a connect takes it over
};

// Whether a disconnect ends the session or hands it to the next connect.
enum class SessionEnd { kEnd, kCarry };

// What a disconnect at `now` leaves for the next connect: with kCarry, the
// session of the connection that was up since `connected_at`; nothing for
// kEnd or a connection that never came up.
std::optional<CarriedSession> carry_session(SessionEnd end, std::optional<MonotonicTime> connected_at,
                                            MonotonicTime now);

// The moment a connect at `now` counts its connection from: the carried
// session's while its window is open, else none (the connect's own).
std::optional<MonotonicTime> adopt_session(const std::optional<CarriedSession>& carried, MonotonicTime now);

}  // namespace qm
