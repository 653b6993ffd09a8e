/*
 * Turns the stored port into the proxy URL, whatever the connection state.
 */
#include "connection/local_proxy.h"

#include "net/local_proxy_url.h"

namespace qm {

std::string LocalProxy::url() const { return local_proxy_url(port); }

}  // namespace qm
