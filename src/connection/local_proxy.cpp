#include "connection/local_proxy.h"

#include "connection/core.h"
#include "net/local_proxy_url.h"

namespace qm {

std::string LocalProxy::url() const { return local_proxy_url(port); }

LocalProxy local_proxy_of(const Core& core) { return LocalProxy{core.state, core.network.proxy_port}; }

std::optional<LocalProxy> try_local_proxy(CoreLock& core) {
  auto [outcome, guard] = core.try_lock();
  if (outcome != CoreLock::TryState::kAcquired) return std::nullopt;
  return local_proxy_of(**guard);
}

}  // namespace qm
