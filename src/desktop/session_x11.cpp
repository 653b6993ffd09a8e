/*
 * Acts on the X server through one connection, opened by the constructor and closed by the
 * destructor. The display is stored untyped and cast back at each use, which keeps Xlib out of the
 * header. Callers must see ok() return true before using the other methods, which pass the pointer
 * on untested. Xlib buffers requests, so methods that wait for no reply end with a flush or a
 * sync.
 */
#include "desktop/session_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <thread>

namespace qm::desktop::testing {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Xlib's default handler ends the process on a protocol error; with this one the program carries
// on.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XClient::XClient() : display_(XOpenDisplay(nullptr)) {}

XClient::~XClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

void XClient::tap(std::initializer_list<const char*> keys) {
  Display* d = dpy(display_);
  // With "Control_L", "k" the server sees Control down, k down, k up, Control up, so the modifier
  // is held throughout.
  for (const char* k : keys) XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(k)), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(*it)), False, CurrentTime);
  }
  XFlush(d);
}

bool XClient::grab_control_alt(const char* key) {
  Display* d = dpy(display_);
  // The session tests grab before any GTK start, so this handler replaces
  // nobody's.
  XErrorHandler previous = XSetErrorHandler(ignore_errors);
  XGrabKey(d, XKeysymToKeycode(d, XStringToKeysym(key)), ControlMask | Mod1Mask, DefaultRootWindow(d), False,
           GrabModeAsync, GrabModeAsync);
  // Protocol errors arrive asynchronously; this round trip brings in any from the grab before the
  // previous handler returns.
  XSync(d, False);
  XSetErrorHandler(previous);
  return true;
}

void XClient::ungrab_all() {
  Display* d = dpy(display_);
  XUngrabKey(d, AnyKey, AnyModifier, DefaultRootWindow(d));
  XSync(d, False);
}

std::uint64_t XClient::find_window(const std::string& title, std::chrono::milliseconds deadline) {
  Display* d = dpy(display_);
  auto end = std::chrono::steady_clock::now() + deadline;
  // Tested before each pass, so a zero deadline returns 0 without looking.
  while (std::chrono::steady_clock::now() < end) {
    Window root, parent;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(d, children[i], &name) && name) {
          // A matching window that isn't viewable yet is passed over, and polling goes on.
          if (title == name && XGetWindowAttributes(d, children[i], &attributes) &&
              attributes.map_state == IsViewable) {
            found = children[i];
          }
          XFree(name);
        }
      }
      if (children) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

std::pair<int, int> XClient::size(std::uint64_t window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(dpy(display_), window, &attributes);
  return {attributes.width, attributes.height};
}

std::pair<int, int> XClient::root_position(std::uint64_t window) {
  Display* d = dpy(display_);
  int x = 0, y = 0;
  Window child;
  // Translates the window's own origin, so the answer is relative to the root even when the parent
  // is another window.
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y};
}

std::vector<std::string> XClient::net_wm_state(std::uint64_t window) {
  Display* d = dpy(display_);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  // The length is in 32-bit units, so at most 64 atoms are read.
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    // Xlib hands back 32-bit items as longs, which is why the data can be read as Atom.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(d, atoms[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
  }
  return out;
}

void XClient::move(std::uint64_t window, int x, int y) {
  XMoveWindow(dpy(display_), window, x, y);
  XFlush(dpy(display_));
}

}  // namespace qm::desktop::testing
