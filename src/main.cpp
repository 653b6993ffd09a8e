// Process entry of the client.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib.h"

int main(int argc, char** argv) {
  qm::RunOptions options;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
      continue;
    }
    // The loop starts at 0, so the program name is passed on as the first argument; only
    // --headless is held back.
    options.args.emplace_back(argv[i]);
  }
  // Without a display the browser is the window.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset, and either display variable with a value is enough to keep
  // the window.
  if ((!display || !*display) && (!wayland || !*wayland)) options.headless = true;
  if (const char* port = std::getenv("QUENMOOR_BRIDGE_PORT")) {
    options.bridge_port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  }
  return qm::app_run(options);
}
