#pragma once

// System-wide key combinations. A combination is a set of modifiers and one
// key named by its code name ("KeyA", "Digit1", "F5", "Space", "ArrowUp");
// which names exist is decided by key_code_names() below.
//
// Threads: every call runs on the event-loop (main) thread, and the press
// callback is called there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/message_keys.h"
#include "base/result.h"

namespace qm::platform {

// The key of a grab refused because another program holds the combination.
inline constexpr const char kShortcutTaken[] = "taken";
// The key of a grab refused because the session lets no program have
// global shortcuts (a Wayland session without the desktop portal's).
inline constexpr const char kShortcutsNotOffered[] = "not offered";

enum Modifier : std::uint8_t {
  kModShift = 1,
  kModControl = 2,
  kModAlt = 4,
  kModSuper = 8,
};

struct KeyCombination {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string code;            // the key's code name
  bool operator==(const KeyCombination&) const = default;
};

enum class KeyState { kPressed, kReleased };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Grabs the combination for this client. Errors: kShortcutTaken when
  // another program holds it; keys::kShortcutsUnsupported when the desktop
  // offers no global keys (a Wayland session without X, no display); other
  // keys for the rest.
  virtual Status grab(const KeyCombination& combination) = 0;
  virtual Status release(const KeyCombination& combination) = 0;
  virtual bool is_grabbed(const KeyCombination& combination) const = 0;

  // Called for every press and release of a grabbed combination.
  virtual void on_key(std::function<void(const KeyCombination&, KeyState)> callback) = 0;

  // False when the session lets no program have global shortcuts, so the
  // settings page can say so before anything is saved.
  virtual bool session_offers() const { return true; }
};

// True when `code` names a key global shortcuts can use.
bool is_key_code_name(std::string_view code);

// The session's global keys. In a Wayland session (WAYLAND_DISPLAY set) the
// desktop portal's GlobalShortcuts interface on the session bus, where the
// session offers it; X key grabs there would only see presses while an
// X11 window has the focus, so without the portal every grab answers
// kShortcutsNotOffered. Otherwise X11 key grabs on DISPLAY (every lock-key
// variant of a combination); without an X display every grab answers
// keys::kShortcutsUnsupported. Events arrive through the GLib main context of the
// calling thread, which must be the event loop's.
std::unique_ptr<GlobalShortcuts> make_global_shortcuts();

// The portal's text of a combination (the XDG shortcut form, for example
// "CTRL+SHIFT+a"); empty for a key the portal cannot name.
std::string portal_trigger(const KeyCombination& combination);

}  // namespace qm::platform
