#pragma once

// The page scheme of the windowed transport. Pages load from
// qm-app://app/...: a fixed origin, because the web view keys stored data
// (local storage, IndexedDB) by origin, and a renamed scheme or host would
// silently lose what users stored. Never change either string.

#include <webkit2/webkit2.h>

#include "host/page_server.h"

namespace qm::host {

inline constexpr const char* kWebkitScheme = "qm-app";
inline constexpr const char* kWebkitOrigin = "qm-app://app";

// Registers the scheme on `context` as secure (pages get crypto.subtle and
// other secure-context APIs) and CORS-enabled (fetch of our own files works),
// answering every request from `pages`.
// REQUIRES: no web view of `context` exists yet; `pages` outlives `context`;
// called on the main thread, where the requests are then served.
void register_page_scheme(WebKitWebContext* context, const PageServer& pages);

// True for a URI under the page origin; anything else is not ours to load.
bool is_page_uri(const char* uri);

}  // namespace qm::host
