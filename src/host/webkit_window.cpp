#include "host/webkit_window.h"

#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spdlog/spdlog.h>

#include "host/webkit_gtk_window.h"
#include "host/webkit_scheme.h"

namespace qm::host {

namespace {

class WebkitWindowFactory final : public WindowFactory {
 public:
  WebkitWindowFactory(App& app, std::filesystem::path storage, std::string main_label)
      : app_(app), storage_(std::move(storage)), main_label_(std::move(main_label)) {}

  WebkitWindowFactory(const WebkitWindowFactory&) = delete;
  WebkitWindowFactory& operator=(const WebkitWindowFactory&) = delete;

  ~WebkitWindowFactory() override {
    shutdown();
    if (settle_timer_ != 0) g_source_remove(settle_timer_);
    if (context_) g_object_unref(context_);
  }

  Result<std::shared_ptr<Window>> create(App& app, const WindowConfig& config) override {
    std::erase_if(windows_, [](const std::weak_ptr<WebkitGtkWindow>& w) { return w.expired(); });
    WindowRole role = config.label == main_label_ ? WindowRole::kMain : WindowRole::kSecondary;
    // Secondary windows (the speed window) join the main window's web
    // process while it has one.
    std::shared_ptr<WebkitGtkWindow> main = role == WindowRole::kSecondary ? main_.lock() : nullptr;
    if (main && !main->has_page()) main.reset();
    WebkitGtkWindow::Hooks hooks{.context = [this] { return context(); }, .released = [this] { on_released(); }};
    std::shared_ptr<WebkitGtkWindow> window = WebkitGtkWindow::create(app, std::move(hooks), config, role, main.get());
    if (role == WindowRole::kMain) main_ = window;
    windows_.push_back(window);
    return std::shared_ptr<Window>(std::move(window));
  }

  void shutdown() override {
    for (const std::weak_ptr<WebkitGtkWindow>& weak : windows_) {
      if (auto window = weak.lock()) window->destroy();
    }
    windows_.clear();
  }

  void on_engine_idle(std::function<void()> idle) override { idle_ = std::move(idle); }

 private:
  WebKitWebContext* context();
  void on_released();
  static gboolean on_settled(gpointer self);

  App& app_;
  std::filesystem::path storage_;
  std::string main_label_;
  // Made with the first view, let go when the last view is released: the
  // network process goes with it.
  WebKitWebContext* context_ = nullptr;
  // The hub owns the windows; these are only for tearing them down.
  std::vector<std::weak_ptr<WebkitGtkWindow>> windows_;
  std::weak_ptr<WebkitGtkWindow> main_;
  std::function<void()> idle_;
  guint settle_timer_ = 0;
};

// The web and network processes end, and the engine's threads let go of
// what they held, within moments of the context going; what is freed or
// given back before then would only be taken again by that teardown.
constexpr guint kSettleSeconds = 3;

// The web processes hold one small page each; past these figures they drop
// caches and collect garbage instead of growing. They are never killed for
// it: a killed page would only be loaded again.
constexpr guint kMemoryLimitMb = 128;
constexpr double kConservativeThreshold = 0.5;
constexpr double kStrictThreshold = 0.75;
constexpr double kPollSeconds = 5;

WebKitMemoryPressureSettings* make_memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kMemoryLimitMb);
  // Each threshold must stay below the next one at every step, so the
  // strict one goes first.
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictThreshold);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeThreshold);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, kPollSeconds);
  return settings;
}

// One context for every window: one web process pool, one network process,
// and one persistent store, so windows share local storage and cookies.
WebKitWebContext* make_context(App& app, const std::filesystem::path& storage) {
  std::string data = (storage / "data").string();
  std::string cache = (storage / "cache").string();
  WebKitMemoryPressureSettings* pressure = make_memory_pressure_settings();
  // The network process takes its settings when the first data manager is made.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // Every page comes from memory; a web cache would only hold copies.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme must be known before the first view exists, or that view's
  // process never learns it is secure.
  register_page_scheme(context, app.pages());
  return context;
}

WebKitWebContext* WebkitWindowFactory::context() {
  if (!context_) context_ = make_context(app_, storage_);
  return context_;
}

void WebkitWindowFactory::on_released() {
  // Called from a window's release, once its view is destroyed: the
  // context goes when no other window holds a view.
  if (!context_) return;
  for (const std::weak_ptr<WebkitGtkWindow>& weak : windows_) {
    if (auto window = weak.lock(); window && window->has_page()) return;
  }
  g_object_unref(context_);
  context_ = nullptr;
  if (settle_timer_ == 0) settle_timer_ = g_timeout_add_seconds(kSettleSeconds, on_settled, this);
}

gboolean WebkitWindowFactory::on_settled(gpointer self) {
  auto* factory = static_cast<WebkitWindowFactory*>(self);
  factory->settle_timer_ = 0;
  // A page made meanwhile keeps what the engine holds.
  if (factory->context_) return G_SOURCE_REMOVE;
  // What the page's host side held is freed now; hand it back to the
  // system rather than keep it for a page that may not come back soon.
  malloc_trim(0);
  if (factory->idle_) factory->idle_();
  return G_SOURCE_REMOVE;
}

Result<std::unique_ptr<WindowFactory>> start_window_host(App& app, const std::filesystem::path& storage) {
  if (!app.loop().on_loop_thread()) {
    return fail("desktop client failed to start", "the window host must start on the main thread");
  }
  // The tray module initialised GTK before this module was loaded.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("desktop client failed to start", "GTK is not initialised: no display");
  }
  std::string main_label = app.context().windows.empty() ? std::string() : app.context().windows.front().label;
  spdlog::info("window host: WebKitGTK {}.{}.{}, data under {}", webkit_get_major_version(),
               webkit_get_minor_version(), webkit_get_micro_version(), storage.string());
  return std::unique_ptr<WindowFactory>(new WebkitWindowFactory(app, storage, std::move(main_label)));
}

}  // namespace

}  // namespace qm::host

// The module's one entry point, looked up by name when the client makes its
// first window (see window_module.cpp). C linkage keeps the name stable.
extern "C" __attribute__((visibility("default"))) int quenmoor_window_module_v1(
    qm::host::App* app, const char* storage, qm::host::WindowFactory** out, char* error, std::size_t error_size);

extern "C" int quenmoor_window_module_v1(
    qm::host::App* app, const char* storage, qm::host::WindowFactory** out, char* error, std::size_t error_size) {
  qm::Result<std::unique_ptr<qm::host::WindowFactory>> factory = qm::host::start_window_host(*app, storage);
  if (!factory) {
    std::snprintf(error, error_size, "%s", factory.error().describe().c_str());
    return 1;
  }
  *out = factory->release();
  return 0;
}
