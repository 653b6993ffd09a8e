// The GTK side that a windowed run needs before any window is shown: GTK
// initialised on the main thread, the tray (ayatana appindicator) and the
// screens. It is a module of its own beside the window module: a client
// started in the tray maps GTK for its icon but not WebKitGTK, which comes
// with the window module when a window is first made (window_module.cpp).

#include <cerrno>
#include <cstdio>
#include <memory>

#include <gtk/gtk.h>

#include "base/message_keys.h"
#include "host/app.h"
#include "platform/tray_ayatana.h"

namespace qm::host {

namespace {

// Tray and screens only: this module makes no windows.
class GtkDesktop final : public WindowFactory {
 public:
  GtkDesktop() : monitors_(platform::make_gdk_monitors()) {}

  Result<std::shared_ptr<Window>> create(App&, const WindowConfig& config) override {
    return fail(keys::kWindowUnavailable, config.label + ": the tray module makes no windows");
  }
  std::unique_ptr<platform::TrayBackend> make_tray() override { return platform::make_ayatana_tray(); }
  const platform::Monitors* monitors() const override { return monitors_.get(); }

 private:
  std::unique_ptr<platform::Monitors> monitors_;
};

Result<std::unique_ptr<WindowFactory>> start_gtk(App& app) {
  if (!app.loop().on_loop_thread()) {
    return fail("desktop client failed to start", "GTK must start on the main thread");
  }
  // WM_CLASS and the desktop entry match follow the program name, which
  // GTK would take from argv; it gets none here.
  if (!g_get_prgname()) g_set_prgname(program_invocation_short_name);
  g_set_application_name(app.context().package.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("desktop client failed to start",
                "cannot open a display: DISPLAY or WAYLAND_DISPLAY must name a running display server "
                "(or run with --headless)");
  }
  return std::unique_ptr<WindowFactory>(new GtkDesktop());
}

}  // namespace

}  // namespace qm::host

// The module's one entry point, looked up by name (see window_module.cpp).
extern "C" __attribute__((visibility("default"))) int quenmoor_tray_module_v1(qm::host::App* app,
                                                                              qm::host::WindowFactory** out,
                                                                              char* error, std::size_t error_size);

extern "C" int quenmoor_tray_module_v1(qm::host::App* app, qm::host::WindowFactory** out, char* error,
                                       std::size_t error_size) {
  qm::Result<std::unique_ptr<qm::host::WindowFactory>> desktop = qm::host::start_gtk(*app);
  if (!desktop) {
    std::snprintf(error, error_size, "%s", desktop.error().describe().c_str());
    return 1;
  }
  *out = desktop->release();
  return 0;
}
