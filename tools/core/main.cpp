// velmora-core stand-in: a small proxy core for tests. It reads the same
// configuration as the real core, serves mixed (HTTP + SOCKS5) inbounds and
// a Clash-style controller, and connects to loopback addresses only.

#include <csignal>
#include <string>
#include <vector>

#include "core_log.h"
#include "run_mode.h"
#include "subcommands.h"

namespace {

constexpr const char* kUsage = "usage: velmora-core run|check|decode-mrs|import-rule-set -c FILE";

}  // namespace

int main(int argc, char** argv) {
  // splice(2) into a socket whose client went away raises SIGPIPE, which
  // would end the whole core whenever a client stops reading mid-transfer
  // (a speed test that has measured enough). The write's EPIPE is enough.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && (args[1] == "version" || args[1] == "--version")) {
    qm::core::log_info("velmora-core stand-in (loopback only)");
    return 0;
  }
  std::string config_path;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "-c" && i + 1 < args.size()) {
      config_path = args[++i];
    } else if (args[i] != "--disable-color") {
      qm::core::log_fatal(std::string("unknown argument \"") + args[i] + "\"; " + kUsage);
      return 1;
    }
  }
  if (args.size() < 2 || config_path.empty()) {
    qm::core::log_fatal(kUsage);
    return 1;
  }
  const std::string& mode = args[1];
  if (mode == "run") return qm::core::run_mode(config_path, args);
  if (mode == "check") return qm::core::check_mode(config_path, args);
  if (mode == "decode-mrs") return qm::core::decode_mrs_mode(config_path, args);
  if (mode == "import-rule-set") return qm::core::import_rule_set_mode(config_path, args);
  qm::core::log_fatal("unknown mode \"" + mode + "\"; " + std::string(kUsage));
  return 1;
}
