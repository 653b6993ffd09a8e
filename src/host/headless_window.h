#pragma once

// Headless runs: every window is a browser tab attached over the loopback
// bridge. Creating a window mints its token and prints
// "<label>: http://127.0.0.1:PORT/<page>#token=<token>" on standard output;
// window requests only change the recorded state.

#include <cstdio>
#include <functional>
#include <memory>

#include "host/app.h"
#include "host/bridge_server.h"

namespace qm::host {

// Told each window's label and URL as the window is created.
using WindowUrlCallback = std::function<void(const std::string& label, const std::string& url)>;

class HeadlessWindowFactory final : public WindowFactory {
 public:
  // `out` receives the URL lines (standard output in the client).
  HeadlessWindowFactory(std::unique_ptr<BridgeServer> server, std::FILE* out, WindowUrlCallback on_url = {});
  Result<std::shared_ptr<Window>> create(App& app, const WindowConfig& config) override;
  void shutdown() override;

  BridgeServer& server() { return *server_; }

  static Result<std::unique_ptr<WindowFactory>> make(App& app, std::uint16_t port, std::FILE* out,
                                                     WindowUrlCallback on_url = {}, BridgeLimits limits = {});

 private:
  std::unique_ptr<BridgeServer> server_;
  std::FILE* out_;
  WindowUrlCallback on_url_;
};

}  // namespace qm::host
