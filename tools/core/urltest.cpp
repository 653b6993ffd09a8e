#include "urltest.h"

#include <set>

#include "core_log.h"
#include "dialer.h"

namespace qm::core {

namespace {

net::awaitable<void> measure(CoreState& state, const Outbound& leaf, Clock::duration limit) {
  if (!leaf.server || leaf.server_port == 0 || !loopback_address(*leaf.server)) co_return;
  if (leaf.knobs.refuse) {
    state.router.record_failure(leaf.tag);
    co_return;
  }
  auto start = Clock::now();
  if (leaf.knobs.delay_ms > 0) co_await sleep_for(std::chrono::milliseconds(leaf.knobs.delay_ms));
  HostPort server{*leaf.server, leaf.server_port};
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
      if (leaf == nullptr || !measured.insert(leaf->tag).second) continue;
      co_await measure(state, *leaf, outbound->probe_timeout);
    }
    log_debug("{} {} uses {}", outbound->type, group, state.router.proxy_json(group)->value("now", ""));
    co_await sleep_for(outbound->interval);
  }
}

}  // namespace qm::core
