#pragma once

// The bridge between a web view's page and the application: calls come in
// through the script message handler "ipc" (registered with a reply, so the
// page's postMessage returns a promise of the response frame), events go
// out by evaluating a call of the page's receiver.

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace qm::host {

class App;

// Registers the "ipc" handler on `manager` for the window labelled `label`,
// and the document-start script that tells the page its label. Each request
// frame goes to app.handle_frame; its answer returns to the page from the
// main thread, whichever thread produced it. Frames over kMaxFrameBytes, or
// messages that are not a string, are refused with an error message.
// REQUIRES: main thread; `app` outlives `manager`.
void install_bridge(WebKitUserContentManager* manager, App& app, const std::string& label);

// The script that hands one event frame (compact JSON, so a valid JS
// expression) to the page's receiver; a page without a receiver yet drops it.
std::string event_script(std::string_view frame);

// The document-start script that freezes the window label into the page.
std::string internals_script(const std::string& label);

}  // namespace qm::host
