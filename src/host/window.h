#pragma once

// A window that shows a page: a WebKitGTK window, or in headless runs a
// browser tab attached over the loopback bridge. Window requests run on the
// event-loop thread; send_frame may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qm::host {

enum class WindowRequest {
  kShow,
  kHide,
  kSetFocus,
  kMinimize,
  kUnminimize,
  kToggleMaximize,
  kUnmaximize,
  kClose,
  kCenter,
  kStartDragging,
};

// What happens to a window that its hooks may act on (App::window_event).
enum class WindowEventKind {
  kCloseRequested,  // the user or the page asked to close it
  kFocusLost,
  kMoved,  // x and y: the new outer position in physical pixels
};

struct WindowEvent {
  WindowEventKind kind;
  int x = 0;
  int y = 0;
};

struct WindowGeometry {
  int width = 0;
  int height = 0;
};

struct WindowStatus {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool resizable = true;
  bool always_on_top = false;
  bool decorated = false;
  WindowGeometry size;
  WindowGeometry min_size;
  int x = 0;
  int y = 0;
  bool has_position = false;
  int scale = 1;  // physical pixels per logical pixel
  std::string title;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // Delivers one protocol frame (an event) to the page. Never blocks.
  virtual void send_frame(std::string frame) = 0;
  // The same to one page of the window (events.h); a window that shows one
  // page at a time has only that one.
  virtual void send_page_frame(std::uint64_t /*page*/, std::string frame) { send_frame(std::move(frame)); }

  // REQUIRES: called on the event-loop thread.
  virtual Status request(WindowRequest request) = 0;
  virtual Status set_size(WindowGeometry size) = 0;
  virtual Status set_min_size(WindowGeometry size) = 0;
  virtual Status set_resizable(bool resizable) = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_position(int x, int y) = 0;
  virtual WindowStatus status() const = 0;
  // Whether a user can see the page: the window is shown. A headless
  // window's page counts as seen while a browser is attached to it.
  // REQUIRES: called on the event-loop thread.
  virtual bool page_visible() const { return status().visible; }
  // Loads the window's page without showing the window, when it has none
  // (it was deferred or released): something only the page acts on is
  // waiting for it. REQUIRES: called on the event-loop thread.
  virtual void load_page() {}
  // True once after load_page: that page's own request to show the window
  // (which every page makes when laid out) is answered without showing it.
  // REQUIRES: called on the event-loop thread.
  virtual bool take_page_show_hold() { return false; }
};

}  // namespace qm::host
