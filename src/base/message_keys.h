#pragma once

// The native message keys (base/message_keys.def) as constants, and the list
// of all of them. A key travels as an error's key, a status message or a log
// line's key; the front end holds a text for each (see the .def file for how
// its copy is kept equal).

#include <array>
#include <string_view>

namespace qm::keys {

#define QM_MESSAGE_KEY(name, text) inline constexpr const char name[] = text;
#include "base/message_keys.def"
#undef QM_MESSAGE_KEY

// Every key, in the order of the list. Built from a plain array: the
// deduction guide of std::array is a fold over every element, which clang
// refuses past 256 of them.
inline constexpr auto kAllMessageKeys = std::to_array<std::string_view>({
#define QM_MESSAGE_KEY(name, text) std::string_view(name),
#include "base/message_keys.def"
#undef QM_MESSAGE_KEY
});

}  // namespace qm::keys
