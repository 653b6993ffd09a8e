/*
 * Carries a connection's start moment across a disconnect, with the deadline fixed then.
 */
#include "connection/carried_session.h"

namespace qm {

std::optional<CarriedSession> carry_session(SessionEnd end, std::optional<MonotonicTime> connected_at,
                                            MonotonicTime now) {
  if (end != SessionEnd::kCarry || !connected_at) return std::nullopt;
  return CarriedSession{*connected_at, now + kCarryWindow};
}

std::optional<MonotonicTime> adopt_session(const std::optional<CarriedSession>& carried, MonotonicTime now) {
  // The bound is inclusive: after a disconnect at 100 s, 110 s still adopts.
  if (!carried || now > carried->until) return std::nullopt;
  return carried->connected_at;
}

}  // namespace qm
