#pragma once

// The built programs tests start: the client, the stand-in core,
// converter and TUN service, the loopback endpoint server and the LAN test
// peer. The build records where it
// put them in the testing library alone, so no test needs paths of its own.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace qm::test {

const char* client_path();
const char* core_path();
const char* converter_path();
const char* test_endpoints_path();
const char* lan_peer_path();
const char* tun_service_path();

// Starts the built client with `args` after its path and exactly `env` as
// its environment; standard input reads /dev/null, both output streams go
// to `log` (created 0600). The caller reaps the child.
Result<platform::ProcessId> start_client(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                         const std::filesystem::path& log);

}  // namespace qm::test
