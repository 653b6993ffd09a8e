#pragma once

// The accelerator text of a global shortcut ("CommandOrControl+Shift+A"):
// key names joined by "+", each part trimmed and compared without regard to
// case. Modifiers: Alt and Option; Ctrl, Control, CmdOrCtrl, CmdOrControl,
// CommandOrCtrl and CommandOrControl (Control); Super, Cmd and Command
// (the Super key); Shift. Exactly one other part names the key: a letter
// (A or KeyA), a digit (1 or Digit1), F1..F24, or a named key (Space,
// Enter, Tab, Escape, ArrowUp, Up, ...). Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/global_shortcuts.h"

namespace qm::desktop {

using platform::KeyCombination;

// Errors: "native.shortcutInvalid" (empty part, no key, a second key, an
// unknown name).
Result<KeyCombination> parse_accelerator(std::string_view text);

// One number per combination: equal combinations, however written, have
// equal ids.
std::uint32_t shortcut_id(const KeyCombination& combination);

// The modifiers present, in the order shift, control, alt, super, each
// lower case with a "+", then the key's code name: "shift+control+KeyA".
std::string shortcut_text(const KeyCombination& combination);

}  // namespace qm::desktop
