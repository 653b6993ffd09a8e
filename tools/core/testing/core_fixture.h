#pragma once

// A running stand-in core for integration tests: a temporary directory, a
// configuration with a mixed inbound, a selector, a urltest group and the
// controller, and the child process, started and waited for.

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "testing/core_process.h"

namespace qm::core::testing {

inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Outbounds: "select" (direct, n1, blocker), "direct", "n1" (a vmess node whose
// server is `node_port` on loopback), "blocker" (block), "__velmora_auto__"
// (urltest of n1 and direct). Final: "select"; find_process on.
Json standard_config(std::uint16_t proxy_port, std::uint16_t controller_port, std::uint16_t node_port);

struct RunningCore {
  using Adjust = std::function<void(Json& config, const RunningCore& core)>;

  // Writes standard_config as `adjust` changes it, starts `run`, and waits up
  // to 10 s for the proxy port unless `wait` is false.
  explicit RunningCore(Adjust adjust = {}, ChildProcess::Env env = {}, bool wait = true, std::uint16_t node_port = 9);

  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_port); }
  std::string socks_url() const { return "socks5h://127.0.0.1:" + std::to_string(proxy_port); }

  TempDir dir;
  std::uint16_t proxy_port = 0;
  std::uint16_t controller_port = 0;
  std::string config_path;
  bool ready = false;
  std::unique_ptr<ChildProcess> process;
};

}  // namespace qm::core::testing
