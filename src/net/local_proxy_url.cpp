/*
 * Puts a port number behind the fixed loopback HTTP address.
 */
#include "net/local_proxy_url.h"

#include <fmt/format.h>

namespace qm {

std::string local_proxy_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace qm
