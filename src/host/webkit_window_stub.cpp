/*
 * Answers a request for a window factory with a fixed failure, using neither argument.
 */
#include "host/webkit_window.h"

namespace qm::host {

Result<std::unique_ptr<WindowFactory>> make_webkit_window_factory(App&, const std::filesystem::path&) {
  return fail("desktop client failed to start", "the window host is not available in this build");
}

}  // namespace qm::host
