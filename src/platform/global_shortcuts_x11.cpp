#include "platform/global_shortcuts.h"
#include "platform/global_shortcuts_backends.h"

#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

namespace qm::platform {

namespace {

struct KeyName {
  std::string_view code;
  std::uint32_t keysym;
};

// Code names of the keys a global shortcut may use, with the X keysym each
// stands for. Letters and digits are generated below.
constexpr KeyName kNamedKeys[] = {
    {"Space", XK_space},           {"Enter", XK_Return},         {"Tab", XK_Tab},
    {"Escape", XK_Escape},         {"Backspace", XK_BackSpace},  {"Delete", XK_Delete},
    {"Insert", XK_Insert},         {"Home", XK_Home},            {"End", XK_End},
    {"PageUp", XK_Page_Up},        {"PageDown", XK_Page_Down},   {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},        {"ArrowLeft", XK_Left},       {"ArrowRight", XK_Right},
    {"Comma", XK_comma},           {"Period", XK_period},        {"Minus", XK_minus},
    {"Equal", XK_equal},           {"Slash", XK_slash},          {"Backslash", XK_backslash},
    {"Semicolon", XK_semicolon},   {"Quote", XK_apostrophe},     {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright}, {"Backquote", XK_grave},  {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock}, {"Pause", XK_Pause},         {"NumpadAdd", XK_KP_Add},
    {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply}, {"NumpadDivide", XK_KP_Divide},
    {"NumpadDecimal", XK_KP_Decimal}, {"NumpadEnter", XK_KP_Enter},
};

std::optional<std::uint32_t> keysym_of(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    // The letter keysyms are consecutive, so "KeyC" gives XK_a + 2, which is XK_c.
    return XK_a + static_cast<std::uint32_t>(code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + static_cast<std::uint32_t>(code[5] - '0');
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<std::uint32_t>(code[6] - '0');
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "F12" gives XK_F1 + 11. "F0", "F05" and "F25" are refused, so each function key has a single
    // spelling.
    if (n >= 1 && n <= 24 && code[1] != '0') return XK_F1 + static_cast<std::uint32_t>(n - 1);
    return std::nullopt;
  }
  for (const KeyName& k : kNamedKeys) {
    if (k.code == code) return k.keysym;
  }
  return std::nullopt;
}

// Without a usable X display every grab is refused as unsupported.
class NoGlobalShortcuts final : public GlobalShortcuts {
 public:
  Status grab(const KeyCombination&) override { return fail(keys::kShortcutsUnsupported, "no X display for global shortcuts"); }
  Status release(const KeyCombination&) override { return {}; }
  bool is_grabbed(const KeyCombination&) const override { return false; }
  void on_key(std::function<void(const KeyCombination&, KeyState)>) override {}
};

// Key grabs on the root window over a connection of our own. XCB reports
// each request's error to the caller that checks it, so nothing replaces
// the process-wide Xlib error handler that GTK relies on in the same
// process.
class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {
    load_keyboard();
    watch_ = g_unix_fd_add(xcb_get_file_descriptor(c_), G_IO_IN, &X11Shortcuts::on_readable, this);
  }
  ~X11Shortcuts() override {
    // Both sources carry a raw pointer to this object, so they go before the connection does.
    // Closing the connection makes the server drop the remaining grabs.
    if (watch_) g_source_remove(watch_);
    if (idle_) g_source_remove(idle_);
    xcb_disconnect(c_);
  }

  Status grab(const KeyCombination& combination) override {
    if (is_grabbed(combination)) return {};
    // Checked before any request, because XCB reports no request error on a broken connection and
    // the grab would look granted.
    if (xcb_connection_has_error(c_)) return fail(keys::kShortcutsUnsupported, "the X connection is gone");
    std::optional<std::uint32_t> keysym = keysym_of(combination.code);
    xcb_keycode_t keycode = keysym ? keycode_of(*keysym) : 0;
    // Keycode 0 must not reach the server: in a grab request it means any key.
    if (keycode == 0) return fail(keys::kShortcutsUnsupported, "no key for " + combination.code + " on this keyboard");
    std::uint16_t mods = x_modifiers(combination.modifiers);
    // Every lock-key variant, or a press with NumLock or CapsLock on is
    // missed; another client holding any of them means taken.
    std::vector<std::uint16_t> granted;
    bool taken = false;
    std::vector<std::pair<std::uint16_t, xcb_void_cookie_t>> cookies;
    for (std::uint16_t lock : lock_variants()) {
      // All requests are sent before the first check, so the variants share a round trip instead
      // of waiting for one each. The asynchronous modes keep keyboard and pointer events flowing
      // while a grab is active.
      cookies.emplace_back(lock, xcb_grab_key_checked(c_, 1, root_, static_cast<std::uint16_t>(mods | lock), keycode,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    int error_code = 0;
    for (auto& [lock, cookie] : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
        // XCB_ACCESS is the server's answer when another client already holds the same key and
        // modifiers.
        taken = taken || error->error_code == XCB_ACCESS;
        error_code = error->error_code;
        std::free(error);
      } else {
        granted.push_back(lock);
      }
    }
    schedule_drain();
    // All or nothing: if three of four variants were granted, those three are given back, so the
    // shortcut never works only in some lock states.
    if (granted.size() != cookies.size()) {
      for (std::uint16_t lock : granted) xcb_ungrab_key(c_, keycode, root_, static_cast<std::uint16_t>(mods | lock));
      xcb_flush(c_);
      if (taken) return fail(kShortcutTaken, combination.code + " is grabbed by another program");
      return fail("grab failed", "X error " + std::to_string(error_code));
    }
    // Stored without lock bits, the form in which drain looks an event up.
    grabs_[{keycode, mods}] = combination;
    return {};
  }

  // Releasing a combination that isn't held succeeds. If the server refuses an ungrab, the entry
  // stays, so is_grabbed remains true and the release can be tried again.
  Status release(const KeyCombination& combination) override {
    auto it = std::find_if(grabs_.begin(), grabs_.end(), [&](const auto& g) { return g.second == combination; });
    if (it == grabs_.end()) return {};
    auto [keycode, mods] = it->first;
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t lock : lock_variants()) {
      cookies.push_back(xcb_ungrab_key_checked(c_, keycode, root_, static_cast<std::uint16_t>(mods | lock)));
    }
    bool failed = false;
    for (xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
        failed = true;
        std::free(error);
      }
    }
    schedule_drain();
    if (failed) return fail("release failed", "ungrab of " + combination.code);
    grabs_.erase(it);
    return {};
  }

  bool is_grabbed(const KeyCombination& combination) const override {
    return std::any_of(grabs_.begin(), grabs_.end(), [&](const auto& g) { return g.second == combination; });
  }

  void on_key(std::function<void(const KeyCombination&, KeyState)> callback) override { callback_ = std::move(callback); }

 private:
  // The modifiers that tell shortcuts apart. Lock keys and pointer buttons also appear in an
  // event's state and must be masked out before the lookup.
  static constexpr std::uint16_t kRelevant =
      XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

  static std::uint16_t x_modifiers(std::uint8_t mods) {
    std::uint16_t x = 0;
    if (mods & kModShift) x |= XCB_MOD_MASK_SHIFT;
    if (mods & kModControl) x |= XCB_MOD_MASK_CONTROL;
    if (mods & kModAlt) x |= XCB_MOD_MASK_1;
    if (mods & kModSuper) x |= XCB_MOD_MASK_4;
    return x;
  }

  std::array<std::uint16_t, 4> lock_variants() const {
    // With NumLock on Mod2 (16) and CapsLock as Lock (2), the variants are 0, 2, 16 and 18.
    return {0, XCB_MOD_MASK_LOCK, numlock_, static_cast<std::uint16_t>(numlock_ | XCB_MOD_MASK_LOCK)};
  }

  void load_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_keycode_ = setup->min_keycode;
    // Keycodes lie between 8 and 255, so the count is at most 248 and fits the byte.
    std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* map =
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_keycode_, count), nullptr);
    // Without a reply per_keycode_ stays 0, keycode_of finds nothing, and each new grab is
    // refused.
    if (map) {
      per_keycode_ = map->keysyms_per_keycode;
      xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
      std::free(map);
    }
    // NumLock's modifier bit: whichever modifier row holds its keycode.
    xcb_keycode_t numlock_key = keycode_of(XK_Num_Lock);
    xcb_get_modifier_mapping_reply_t* mods =
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    if (mods && numlock_key != 0) {
      xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int row = 0; row < 8; ++row) {
        for (int i = 0; i < mods->keycodes_per_modifier; ++i) {
          // Rows follow the order of the modifier bits, so a match in row 4 gives 1 << 4 = 16,
          // which is Mod2.
          if (codes[row * mods->keycodes_per_modifier + i] == numlock_key) numlock_ = static_cast<std::uint16_t>(1u << row);
        }
      }
    }
    std::free(mods);
    // Mod2 is the usual place for NumLock. A zero here would make the NumLock variants repeat the
    // plain ones.
    if (numlock_ == 0) numlock_ = XCB_MOD_MASK_2;
  }

  // The table is flat, with per_keycode_ keysyms for each keycode in turn. With a first keycode of
  // 8 and 7 keysyms each, index 210 belongs to keycode 8 + 30 = 38. The lowest keycode with the
  // keysym in any column wins; 0 means none.
  xcb_keycode_t keycode_of(std::uint32_t keysym) const {
    if (per_keycode_ == 0) return 0;
    for (std::size_t i = 0; i < keysyms_.size(); ++i) {
      if (keysyms_[i] == keysym) return static_cast<xcb_keycode_t>(min_keycode_ + i / per_keycode_);
    }
    return 0;
  }

  // Replies waited for above may have pulled events into XCB's queue, where
  // the descriptor no longer shows them.
  void schedule_drain() {
    xcb_flush(c_);
    // One pending idle call is enough, since it empties the whole queue.
    if (idle_) return;
    idle_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* s = static_cast<X11Shortcuts*>(self);
          // Cleared before draining: the callback may grab or release and need a new idle call,
          // and the destructor must not remove a source that has already finished.
          s->idle_ = 0;
          s->drain(false);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static gboolean on_readable(gint, GIOCondition, gpointer self) {
    auto* s = static_cast<X11Shortcuts*>(self);
    if (!s->drain(true)) {
      // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten to keep the
      // destructor from removing it again.
      s->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  // False once the connection is broken.
  bool drain(bool read_socket) {
    // The watch reads the socket; the idle call takes only what XCB has already queued.
    while (xcb_generic_event_t* event = read_socket ? xcb_poll_for_event(c_) : xcb_poll_for_queued_event(c_)) {
      // The top bit only marks events sent by another client, so it is stripped to get the event
      // type.
      std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        // Control (4) with CapsLock (2) and NumLock on Mod2 (16) arrives as 22 and is masked to 4,
        // matching the stored key.
        auto it = grabs_.find({key->detail, static_cast<std::uint16_t>(key->state & kRelevant)});
        if (it != grabs_.end() && callback_) {
          // Copied because the callback may release this very combination, which erases the map
          // entry.
          KeyCombination combination = it->second;
          callback_(combination, type == XCB_KEY_PRESS ? KeyState::kPressed : KeyState::kReleased);
        }
      }
      std::free(event);
    }
    return xcb_connection_has_error(c_) == 0;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  // For both source ids, 0 means that no source is installed.
  guint watch_ = 0;
  guint idle_ = 0;
  xcb_keycode_t min_keycode_ = 0;
  std::uint8_t per_keycode_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  std::uint16_t numlock_ = 0;
  std::map<std::pair<xcb_keycode_t, std::uint16_t>, KeyCombination> grabs_;
  std::function<void(const KeyCombination&, KeyState)> callback_;
};

}  // namespace

// Judges the name alone and needs no display, so a name accepted here may still have no key on the
// current keyboard.
bool is_key_code_name(std::string_view code) { return keysym_of(code).has_value(); }

std::unique_ptr<GlobalShortcuts> make_x11_global_shortcuts() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::make_unique<NoGlobalShortcuts>();
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display, &screen_number);
  // xcb_connect returns an object even on failure, and that object still has to be disconnected.
  if (int error = xcb_connection_has_error(c); error != 0) {
    xcb_disconnect(c);
    spdlog::warn("global shortcuts: no connection to X display {} (XCB error {}); shortcuts are unsupported", display,
                 error);
    return std::make_unique<NoGlobalShortcuts>();
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // A display such as ":0.1" sets screen_number to 1, so one step reaches its screen. Running out
  // of screens leaves rem at 0.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(c);
    return std::make_unique<NoGlobalShortcuts>();
  }
  // The shortcuts object now owns the connection and closes it in its destructor.
  return std::make_unique<X11Shortcuts>(c, screens.data->root);
}

}  // namespace qm::platform
