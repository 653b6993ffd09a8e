#pragma once

// Whether this machine offers a GPU to render with.

namespace qm::platform {

// True when a DRM render node (/dev/dri/renderD*) exists. Without one every
// GL path is software rendering. Never fails; safe from any thread.
bool has_render_device();

}  // namespace qm::platform
