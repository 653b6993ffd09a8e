#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "host/deferred_window.h"
#include "host/webkit_window.h"
#include "platform/gpu.h"
#include "platform/mapped_files.h"
#include "platform/paths.h"

namespace qm::host {

namespace {

constexpr const char* kTrayModule = "libquenmoor-tray.so";
constexpr const char* kTrayEntry = "quenmoor_tray_module_v1";
constexpr const char* kWindowModule = "libquenmoor-window.so";
constexpr const char* kWindowEntry = "quenmoor_window_module_v1";

using TrayEntry = int (*)(App*, WindowFactory**, char*, std::size_t);
using WindowEntry = int (*)(App*, const char*, WindowFactory**, char*, std::size_t);

// Loads `name` from `dir` and answers its entry point. Modules are never
// unloaded: GTK and WebKit cannot be.
Result<void*> open_module(const std::filesystem::path& dir, const char* name, const char* entry) {
  std::filesystem::path module = dir / name;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(keys::kWindowUnavailable, std::string("module: ") + dlerror());
  void* symbol = dlsym(handle, entry);
  if (!symbol) return fail(keys::kWindowUnavailable, module.string() + " has no " + entry);
  return symbol;
}

Result<std::unique_ptr<WindowFactory>> adopt(int code, WindowFactory* factory, const char* error) {
  if (code != 0 || !factory) return fail(keys::kWindowUnavailable, error);
  return std::unique_ptr<WindowFactory>(factory);
}

// The windowed transport as the client sees it: GTK with the tray and the
// screens from the start, WebKitGTK from the first real window on. A
// window whose page is deferred while it is hidden (a start in the tray)
// is a DeferredWindow until it is shown or its page is needed, so that
// such a start maps neither the web engine nor its GL stack.
class WindowedFactory final : public WindowFactory {
 public:
  WindowedFactory(std::filesystem::path storage, std::filesystem::path dir, std::unique_ptr<WindowFactory> desktop)
      : storage_(std::move(storage)), dir_(std::move(dir)), desktop_(std::move(desktop)) {}

  Result<std::shared_ptr<Window>> create(App& app, const WindowConfig& config) override {
    if (config.defer_page && !config.visible) {
      return std::make_shared<DeferredWindow>(config, [this, &app](const WindowConfig& c) { return make(app, c); });
    }
    return make(app, config);
  }
  void shutdown() override {
    if (web_) web_->shutdown();
  }
  std::unique_ptr<platform::TrayBackend> make_tray() override { return desktop_->make_tray(); }
  const platform::Monitors* monitors() const override { return desktop_->monitors(); }

 private:
  Result<std::shared_ptr<Window>> make(App& app, const WindowConfig& config) {
    if (!web_) {
      ASSIGN_OR_RETURN(void* symbol, open_module(dir_, kWindowModule, kWindowEntry));
      char error[512] = {};
      WindowFactory* factory = nullptr;
      int code = reinterpret_cast<WindowEntry>(symbol)(&app, storage_.c_str(), &factory, error, sizeof error);
      ASSIGN_OR_RETURN(web_, adopt(code, factory, error));
      web_->on_engine_idle([this] { let_go_of_file_pages(); });
    }
    return web_->create(app, config);
  }

  // With no page, the web engine's libraries and the data files it read
  // only wait for the next window, and much of the client's own code (its
  // start, the toolkit's set-up) has long run: the pages of clean file
  // mappings are the files' own, so the client lets go of all of them. What
  // it still runs (the tray, the core's driver) maps back from the page
  // cache within moments; the engine's comes back with the next window.
  // Runs on the loop thread, where the toolkit loads its modules.
  void let_go_of_file_pages() {
    std::vector<platform::FileMapping> clean = platform::own_clean_file_mappings();
    std::size_t bytes = 0;
    for (const platform::FileMapping& mapping : clean) bytes += mapping.end - mapping.start;
    std::size_t refused = platform::drop_resident_pages(clean);
    spdlog::info("window host: no page left; the client let go of the pages of {} file mappings ({} MB), {} refused",
                 clean.size() - refused, bytes >> 20, refused);
  }

  std::filesystem::path storage_;
  std::filesystem::path dir_;
  std::unique_ptr<WindowFactory> desktop_;
  std::unique_ptr<WindowFactory> web_;  // after desktop_: its windows go first
};

}  // namespace

void prepare_window_environment() {
  // The window's pages are small and mostly idle: their scripts run in the
  // interpreter, which keeps the web process about 14 MB smaller.
  ::setenv("JSC_useJIT", "0", 0);
  if (platform::has_render_device()) return;
  // Without a GPU the DMA-BUF renderer only adds a software GL copy of every
  // frame (about 4 MB), and nothing in this process draws with GL: GDK's
  // probe of the GL visuals when GTK starts would only map the software
  // rasteriser and its LLVM (about 26 MB) into a client that may sit in the
  // tray all day.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("GDK_GL", "disable", 0);
}

// The window host lives in two modules beside the executable, loaded only
// when needed: a headless client maps neither GTK nor WebKitGTK, a client
// in the tray maps GTK only (its tray module), and WebKitGTK comes with the
// first window that is made.
Result<std::unique_ptr<WindowFactory>> make_webkit_window_factory(App& app, const std::filesystem::path& storage,
                                                                  const std::filesystem::path& module_dir) {
  std::filesystem::path dir = module_dir.empty() ? platform::current_executable().parent_path() : module_dir;
  Result<void*> symbol = open_module(dir, kTrayModule, kTrayEntry);
  if (!symbol) return fail("desktop client failed to start", symbol.error().detail);
  char error[512] = {};
  WindowFactory* factory = nullptr;
  int code = reinterpret_cast<TrayEntry>(*symbol)(&app, &factory, error, sizeof error);
  Result<std::unique_ptr<WindowFactory>> desktop = adopt(code, factory, error);
  if (!desktop) return fail("desktop client failed to start", desktop.error().detail);
  return std::unique_ptr<WindowFactory>(new WindowedFactory(storage, dir, std::move(*desktop)));
}

}  // namespace qm::host
