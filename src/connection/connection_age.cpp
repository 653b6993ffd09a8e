/*
 * Ended stretches without a core gather in `total`, while an open one caps the end of the count.
 */
#include "connection/connection_age.h"

#include <algorithm>

namespace qm {

void note_core_lost(CoreAbsence& absence, MonotonicTime now) {
  if (!absence.since) absence.since = now;
}

void note_core_back(CoreAbsence& absence, MonotonicTime now) {
  if (!absence.since) return;
  // A `now` before the start adds zero, so the total never shrinks.
  absence.total += std::chrono::duration_cast<std::chrono::milliseconds>(std::max(now, *absence.since) - *absence.since);
  absence.since.reset();
}

std::optional<std::uint64_t> connection_age_ms(std::optional<MonotonicTime> connected_at, const CoreAbsence& absence,
                                               MonotonicTime now) {
  if (!connected_at) return std::nullopt;
  // While no core serves, the age stands where the core went away.
  MonotonicTime end = absence.since ? std::min(now, *absence.since) : now;
  // Lost at 4 s, back at 5 s, read at 7 s: 7000 less 1000 gives 6000.
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(end - *connected_at) - absence.total;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, age.count()));
}

}  // namespace qm
