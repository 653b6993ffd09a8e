#pragma once

// The windowed transport: each window is a GTK window holding a WebKitGTK
// web view. Pages are served from the custom scheme through the page server
// (a stable origin, so local storage survives restarts); calls arrive
// through a script message handler that knows its window; events go back by
// evaluating a call of the page's receiver with the frame as JSON.

#include <filesystem>
#include <memory>

#include "host/app.h"

namespace qm::host {

// Initialises GTK on the calling (main) thread and returns the factory.
// Fails when no display can be opened. `storage` holds the web view's data.
// The module is looked for in `module_dir`, by default beside the running
// executable (tests name the build's folder).
// Sets what GTK, WebKit and the web processes read from the environment at
// start; a value the user set wins. REQUIRES: no other thread exists yet
// (setenv), and GTK is not initialised.
void prepare_window_environment();

Result<std::unique_ptr<WindowFactory>> make_webkit_window_factory(App& app, const std::filesystem::path& storage,
                                                                  const std::filesystem::path& module_dir = {});

}  // namespace qm::host
