#include "testing/programs.h"

namespace qm::test {

const char* client_path() { return QUENMOOR_CLIENT_PATH; }
const char* core_path() { return QUENMOOR_CORE_PATH; }
const char* converter_path() { return QUENMOOR_CONVERTER_PATH; }
const char* test_endpoints_path() { return QUENMOOR_TEST_ENDPOINTS_PATH; }
const char* lan_peer_path() { return QUENMOOR_LAN_PEER_PATH; }
const char* tun_service_path() { return QUENMOOR_TUN_SERVICE_PATH; }

}  // namespace qm::test
