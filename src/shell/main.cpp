// Process entry: the crash watchdog when the command line asks for it,
// otherwise the client.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "host/webkit_window.h"
#include "platform/allocator.h"
#include "platform/paths.h"
#include "shell/app_context.h"
#include "shell/app_run.h"
#include "shell/bridge_port.h"
#include "shell/logging.h"
#include "shell/watchdog.h"

int main(int argc, char** argv) {
  qm::platform::tune_allocator();
  // Asked by an installer before it swaps this client in: the answer alone,
  // nothing started, nothing touched.
  if (argc == 2 && argv[1] == qm::kVersionFlag) {
    std::printf("%s\n", qm::client_version());
    return 0;
  }
  qm::log_to_stderr();
  // Read before anything can rename the client's folder (an update).
  (void)qm::platform::launched_executable();
  // The watchdog decides before anything else runs: it must open no window,
  // claim no instance and touch none of the client's state.
  std::vector<std::string> after_program(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (std::optional<int> code = qm::watchdog::watchdog_entry(after_program)) return *code;

  qm::RunOptions options;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
      continue;
    }
    options.args.emplace_back(argv[i]);
  }
  // Without a display the browser is the window.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) options.headless = true;
  std::expected<std::uint16_t, std::string> port = qm::bridge_port_from(std::getenv(qm::kBridgePortVariable.data()));
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 2;
  }
  options.bridge_port = *port;
  // Set here, before any thread exists, so that GTK, WebKit and the web
  // processes it starts see them.
  if (!options.headless) qm::host::prepare_window_environment();
  return qm::app_run(options);
}
