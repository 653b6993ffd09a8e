#pragma once

// The address of the client's own HTTP proxy (the core's mixed inbound, or a
// probe node's) as requests name it. Every request that leaves through one of
// our inbounds uses this, so the host form is written in one place: the
// inbound always listens on 127.0.0.1 (with "allow LAN" also on 0.0.0.0),
// and "localhost" could resolve to ::1, where nothing listens.

#include <cstdint>
#include <string>

namespace qm {

// "http://127.0.0.1:<port>".
std::string local_proxy_url(std::uint16_t port);

}  // namespace qm
