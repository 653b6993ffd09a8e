/*
 * Supplies program paths fixed at compile time and launches the client from one of them, opening
 * the log first so that a log that cannot be opened fails the call before any process exists.
 */
#include "testing/programs.h"

#include <fcntl.h>

#include <cerrno>

#include "base/messages.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace qm::test {

const char* client_path() { return QUENMOOR_CLIENT_PATH; }
const char* core_path() { return QUENMOOR_CORE_PATH; }
const char* converter_path() { return QUENMOOR_CONVERTER_PATH; }
const char* test_endpoints_path() { return QUENMOOR_TEST_ENDPOINTS_PATH; }
const char* lan_peer_path() { return QUENMOOR_LAN_PEER_PATH; }
const char* tun_service_path() { return QUENMOOR_TUN_SERVICE_PATH; }

Result<platform::ProcessId> start_client(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                         const std::filesystem::path& log) {
  // Truncation drops what an earlier start wrote to the same path; mode 0600 applies only when the
  // file is new.
  platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(io_error_text(errno), log.string());
  platform::SpawnRequest request;
  request.program = client_path();
  request.argv = {client_path()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.environment = env;
  // Both streams share one open file and so one offset: stdout and stderr interleave instead of
  // overwriting each other.
  request.stdio = {platform::kStdioNullDevice, out.get(), out.get()};
  return platform::spawn_process(request);
}

}  // namespace qm::test
