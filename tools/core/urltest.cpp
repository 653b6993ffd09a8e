/*
 * Times how long the members of a group take to become reachable and records the result in the
 * router under each leaf's tag. measure_loop resolves members to leaves and awaits measure for one
 * at a time, so a slow member delays those after it.
 */
#include "urltest.h"

#include <algorithm>
#include <set>

#include "core_log.h"
#include "dialer.h"

namespace qm::core {

namespace {

// A member dialled through detours is first reached where its chain ends:
// that outbound's server is the one timed, and every knob on the way counts.
net::awaitable<void> measure(CoreState& state, const Outbound& leaf, Clock::duration limit) {
  auto chain = detour_chain(state.router, leaf);
  if (!chain) {
    state.router.record_failure(leaf.tag);
    co_return;
  }
  const Outbound& entry = *chain->back();
  // Leaves without recording anything, so such a member counts as unmeasured rather than failed.
  if (!entry.server || entry.server_port == 0 || !loopback_address(*entry.server)) co_return;
  if (std::any_of(chain->begin(), chain->end(), [](const Outbound* hop) { return hop->knobs.refuse; })) {
    state.router.record_failure(leaf.tag);
    co_return;
  }
  // The clock starts before the knob delays: hops of 100 and 50 ms and a 2 ms connect give about
  // 152. The limit covers the connect alone.
  auto start = Clock::now();
  for (const Outbound* hop : *chain) {
    if (hop->knobs.delay_ms > 0) co_await sleep_for(std::chrono::milliseconds(hop->knobs.delay_ms));
  }
  HostPort server{*entry.server, entry.server_port};
  auto socket = co_await connect_loopback(server, limit);
  if (!socket) {
    state.router.record_failure(leaf.tag);
    co_return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  state.router.record_delay(leaf.tag, static_cast<std::uint64_t>(elapsed));
}

}  // namespace

net::awaitable<void> measure_loop(CoreState& state, std::string group) {
  for (;;) {
    const Outbound* outbound = state.router.find(group);
    if (outbound == nullptr) co_return;
    std::set<std::string> measured;
    for (const auto& member : outbound->members) {
      const Outbound* leaf = state.router.resolve_leaf(member);
      // Two members can resolve to the same leaf; the set lets it be timed once per round.
      if (leaf == nullptr || !measured.insert(leaf->tag).second) continue;
      co_await measure(state, *leaf, outbound->probe_timeout);
    }
    log_debug("{} {} uses {}", outbound->type, group, state.router.proxy_json(group)->value("now", ""));
    // The pause begins after the round, so rounds start further apart than interval.
    co_await sleep_for(outbound->interval);
  }
}

}  // namespace qm::core
