/*
 * Decides which pending entries may stay, under a total limit and a limit per source. arrive makes
 * room by evicting at most one idle entry, set_idle tells which entries may be evicted, and leave
 * keeps the per-source counts in step with the entries.
 */
#include "host/bridge_admission.h"

namespace qm::host {

std::optional<std::uint64_t> PendingAdmission::oldest_idle(const std::string* source) const {
  std::optional<std::uint64_t> found;
  std::uint64_t since = 0;
  for (const auto& [id, entry] : entries_) {
    if (!entry.idle || (source && entry.source != *source)) continue;
    if (!found || entry.quiet_since < since) {
      found = id;
      since = entry.quiet_since;
    }
  }
  return found;
}

PendingAdmission::Decision PendingAdmission::arrive(std::uint64_t id, const std::string& source, bool reserve_short) {
  Decision decision;
  auto held = per_source_.find(source);
  bool source_full = held != per_source_.end() && held->second >= limits_.pending_per_source;
  bool all_full = entries_.size() >= limits_.pending;
  if (source_full || all_full || reserve_short) {
    // A full source can displace only its own entries; otherwise the longest idle entry of any
    // source goes. With none idle, the newcomer is refused and nothing changes.
    decision.evicted = oldest_idle(source_full ? &source : nullptr);
    if (!decision.evicted) return decision;
    leave(*decision.evicted);
  }
  entries_[id] = Entry{source, ++clock_, true};
  ++per_source_[source];
  decision.admitted = true;
  return decision;
}

void PendingAdmission::set_idle(std::uint64_t id, bool idle) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.idle == idle) return;
  it->second.idle = idle;
  // The clock counts events, not time; going idle again moves an entry to the back of the eviction
  // order.
  if (idle) it->second.quiet_since = ++clock_;
}

void PendingAdmission::leave(std::uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  auto held = per_source_.find(it->second.source);
  if (held != per_source_.end() && --held->second == 0) per_source_.erase(held);
  entries_.erase(it);
}

}  // namespace qm::host
