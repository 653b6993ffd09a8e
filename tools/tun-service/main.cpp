// velmora-tun-service stand-in: see README.md.

#include <cstdio>
#include <string_view>

#include "behaviour.h"
#include "install_state.h"
#include "server.h"

// The behaviour is loaded before the command is looked at, so a failed load ends every command,
// even --uninstall, with 2. A known command with a missing or extra argument falls through to the
// usage text and 2.
int main(int argc, char** argv) {
  using namespace qm::standin;
  qm::Result<Behaviour> behaviour = load_behaviour();
  if (!behaviour) {
    std::fprintf(stderr, "velmora-tun-service stand-in: behaviour file: %s\n", behaviour.error().describe().c_str());
    return 2;
  }
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--install" && argc == 3) return install(*behaviour, argv[2]);
  if (command == "--uninstall" && argc == 2) return uninstall(*behaviour);
  if (command == "--serve" && argc == 2) return serve(*behaviour);
  std::fprintf(stderr, "usage: velmora-tun-service --install <install.json> | --uninstall | --serve\n");
  return 2;
}
