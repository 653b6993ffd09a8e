#include <dlfcn.h>

#include <cstddef>

#include "host/webkit_window.h"
#include "platform/paths.h"

namespace qm::host {

namespace {

constexpr const char* kModuleName = "libquenmoor-window.so";
constexpr const char* kEntryPoint = "quenmoor_window_module_v1";

using EntryPoint = int (*)(App*, const char*, WindowFactory**, char*, std::size_t);

}  // namespace

// The window host lives in a module beside the executable, loaded only when
// a window is needed: GTK and WebKitGTK add some 30 MiB of resident memory
// that a headless client never uses. The module is never unloaded.
Result<std::unique_ptr<WindowFactory>> make_webkit_window_factory(App& app, const std::filesystem::path& storage,
                                                                  const std::filesystem::path& module_dir) {
  std::filesystem::path dir = module_dir.empty() ? platform::current_executable().parent_path() : module_dir;
  std::filesystem::path module = dir / kModuleName;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail("desktop client failed to start", std::string("window module: ") + dlerror());
  auto entry = reinterpret_cast<EntryPoint>(dlsym(handle, kEntryPoint));
  if (!entry) return fail("desktop client failed to start", module.string() + " has no " + kEntryPoint);
  char error[512] = {};
  WindowFactory* factory = nullptr;
  if (entry(&app, storage.c_str(), &factory, error, sizeof error) != 0 || !factory) {
    return fail("desktop client failed to start", error);
  }
  return std::unique_ptr<WindowFactory>(factory);
}

}  // namespace qm::host
