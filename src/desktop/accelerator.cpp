/*
 * Reduces accelerator text to a modifier mask and one key code name, then derives a numeric id and
 * a uniform text from that pair. Parsing tries each part as a modifier first and as a key second,
 * and the different spellings of a key end in the same code name. Id and text are built from the
 * reduced form alone, which is why "Ctrl+a" and "control + KeyA" agree in both. Nothing is kept
 * between calls.
 */
#include "desktop/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/message_keys.h"
#include "base/strings.h"

namespace qm::desktop {

namespace {

using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModSuper;

constexpr std::string_view kInvalid = keys::kShortcutInvalid;

// Expects a name already in lower case; "Ctrl" as written would not match.
std::optional<std::uint8_t> modifier_of(const std::string& name) {
  if (name == "alt" || name == "option") return kModAlt;
  if (name == "ctrl" || name == "control" || name == "cmdorctrl" || name == "cmdorcontrol" ||
      name == "commandorctrl" || name == "commandorcontrol") {
    return kModControl;
  }
  if (name == "super" || name == "cmd" || name == "command") return kModSuper;
  if (name == "shift") return kModShift;
  return std::nullopt;
}

// The named keys, by code name; the position gives the key's number.
constexpr std::string_view kNamed[] = {
    "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
    "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Comma", "Period", "Minus", "Equal", "Slash", "Backslash",
    "Semicolon", "Quote", "BracketLeft", "BracketRight", "Backquote", "PrintScreen", "ScrollLock", "Pause",
    "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter"};

// A distinct number per key code: letters 1-26, digits 27-36, keypad
// digits 37-46, F1-F24 47-70, then the named keys.
std::uint32_t key_number(std::string_view code) {
  // "KeyC" gives 1 + 2 = 3.
  if (code.size() == 4 && code.starts_with("Key")) return 1u + static_cast<std::uint32_t>(code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit")) return 27u + static_cast<std::uint32_t>(code[5] - '0');
  // The digit test admits "Numpad5", which gives 42; the keypad keys with longer names get their
  // numbers from kNamed below.
  if (code.size() == 7 && code.starts_with("Numpad") && std::isdigit(static_cast<unsigned char>(code[6]))) {
    return 37u + static_cast<std::uint32_t>(code[6] - '0');
  }
  // "F1" gives 47 and "F24" gives 70. std::stoi throws when no number follows the F, so the code
  // must be a real key code name, as parse_accelerator ensures for what it returns.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') return 46u + static_cast<std::uint32_t>(std::stoi(std::string(code.substr(1))));
  for (std::size_t i = 0; i < std::size(kNamed); ++i) {
    // The index is part of the id, so inserting or reordering names in kNamed changes the ids of
    // the keys after that point. "Space" is 71.
    if (kNamed[i] == code) return 71u + static_cast<std::uint32_t>(i);
  }
  // The known keys start at 1, so 0 stands for an unknown code alone.
  return 0;
}

// Other spellings of named keys, lower case, and their code names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kAliases = {{
    {"up", "ArrowUp"},       {"down", "ArrowDown"},     {"left", "ArrowLeft"},   {"right", "ArrowRight"},
    {"return", "Enter"},     {"esc", "Escape"},         {"del", "Delete"},       {"ins", "Insert"},
    {"pgup", "PageUp"},      {"pgdown", "PageDown"},    {",", "Comma"},          {".", "Period"},
    {"-", "Minus"},          {"=", "Equal"},            {"/", "Slash"},          {"\\", "Backslash"},
    {";", "Semicolon"},      {"'", "Quote"},            {"[", "BracketLeft"},    {"]", "BracketRight"},
    {"`", "Backquote"},      {"plus", "Equal"},         {"printscreen", "PrintScreen"},
    {"numpadplus", "NumpadAdd"}, {"numpadminus", "NumpadSubtract"}, {"enter", "Enter"},
}};

// The code name of a key part, or none.
std::optional<std::string> key_code(std::string_view part) {
  std::string name = lower_ascii(part);
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) {
    return "Key" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  }
  if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0]))) return "Digit" + name;
  // Aliases are compared with the lowered name, so a new entry must be written in lower case.
  // "plus" has an entry because a literal "+" is taken as the separator and never arrives here as
  // a key.
  for (const auto& [alias, code] : kAliases) {
    if (alias == name) return std::string(code);
  }
  // Code names themselves, matched without regard to case.
  auto canonical = [](std::string_view code) { return std::string(code); };
  if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3]))) {
    return canonical("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(name[3])));
  }
  if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5]))) {
    return canonical("Digit") + name[5];
  }
  if (name.size() == 7 && name.starts_with("numpad") && std::isdigit(static_cast<unsigned char>(name[6]))) {
    return canonical("Numpad") + name[6];
  }
  // "f5" becomes "F5". The allowed range is left to is_key_code_name; a name it refuses goes on to
  // the named keys.
  if (name.size() >= 2 && name[0] == 'f') {
    std::string code = "F" + name.substr(1);
    if (platform::is_key_code_name(code)) return code;
  }
  for (std::string_view code : kNamed) {
    if (lower_ascii(code) == name) return std::string(code);
  }
  return std::nullopt;
}

}  // namespace

Result<KeyCombination> parse_accelerator(std::string_view text) {
  KeyCombination combination;
  bool has_key = false;
  for (const std::string& raw : split(text, '+')) {
    std::string_view part = trim(raw);
    // A blank part, as between the signs of "Ctrl+ +A", is refused and not skipped.
    if (part.empty()) return fail(std::string(kInvalid), "empty part");
    if (std::optional<std::uint8_t> mod = modifier_of(lower_ascii(part))) {
      // The bits are or-ed together, so the order of modifiers does not matter and a repeated one
      // changes nothing.
      combination.modifiers |= *mod;
      continue;
    }
    // Tested before the part is looked up, so after a first key even an unknown word is reported
    // as a second key.
    if (has_key) return fail(std::string(kInvalid), "a second key");
    std::optional<std::string> code = key_code(part);
    // The name key_code found must also be one the platform knows, since the alias and name tables
    // here are separate from the platform's list.
    if (!code || !platform::is_key_code_name(*code)) return fail(std::string(kInvalid), "unknown key");
    combination.code = std::move(*code);
    has_key = true;
  }
  // Modifiers alone, such as "Ctrl+Shift", end here.
  if (!has_key) return fail(std::string(kInvalid), "no key");
  return combination;
}

std::uint32_t shortcut_id(const KeyCombination& combination) {
  // The modifier bits stay in the low eight bits and the key number sits above them, so the two
  // cannot overlap: KeyA alone is 1 << 8 = 256, and its modifiers add to that.
  return (key_number(combination.code) << 8) | combination.modifiers;
}

// The order is fixed, so equal combinations give equal text, and parse_accelerator accepts each
// word written here.
std::string shortcut_text(const KeyCombination& combination) {
  std::string out;
  if (combination.modifiers & kModShift) out += "shift+";
  if (combination.modifiers & kModControl) out += "control+";
  if (combination.modifiers & kModAlt) out += "alt+";
  if (combination.modifiers & kModSuper) out += "super+";
  return out + combination.code;
}

}  // namespace qm::desktop
