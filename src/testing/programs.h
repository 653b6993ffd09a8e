#pragma once

// The built programs tests start: the client, the stand-in core,
// converter and TUN service, the loopback endpoint server and the LAN test
// peer. The build records where it
// put them in the testing library alone, so no test needs paths of its own.

namespace qm::test {

const char* client_path();
const char* core_path();
const char* converter_path();
const char* test_endpoints_path();
const char* lan_peer_path();
const char* tun_service_path();

}  // namespace qm::test
