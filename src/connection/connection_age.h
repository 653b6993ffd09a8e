#pragma once

// How long a connection has carried traffic, as every page shows it. The
// age counts from the connect that brought the connection up, but a
// stretch without a core (a core that ended by itself, until its restart
// serves again) is no time connected: it is left out, and while it lasts
// the age stands still.
//
// Pure: the functions change only what they are given and take the time
// as an argument. The record holds one CoreAbsence beside its
// `connected_at`, under the record's lock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "connection/recovery.h"

namespace qm {

struct CoreAbsence {
  std::chrono::milliseconds total{0};  // ended stretches without a core
  std::optional<MonotonicTime> since;  // the stretch under way, if any
  bool operator==(const CoreAbsence&) const = default;
};

// The core went away at `now` while the connection stays up; a stretch
// under way keeps its start.
void note_core_lost(CoreAbsence& absence, MonotonicTime now);

// A core serves again at `now`: the stretch under way, if any, joins the
// total.
void note_core_back(CoreAbsence& absence, MonotonicTime now);

// The age at `now` of a connection up since `connected_at`, without the
// time it had no core (never below 0); none without a `connected_at`.
std::optional<std::uint64_t> connection_age_ms(std::optional<MonotonicTime> connected_at, const CoreAbsence& absence,
                                               MonotonicTime now);

}  // namespace qm
