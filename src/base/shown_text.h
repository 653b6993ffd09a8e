#pragma once

// Texts from outside that the user is shown: a peer's alias and the names
// it offers, the names of subscription nodes. A bidirectional formatting
// character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069)
// would reorder what follows it, even beside the text ("14.6 KB" after a
// right-to-left override reads "BK 6.41", "<RLO>gnp.exe" shows as
// "exe.png"), and a control character could break a line or hide. Pure
// functions, safe from any thread.

#include <string>
#include <string_view>

namespace qm {

bool is_bidi_control(char32_t c);
bool is_control_character(char32_t c);

// The text without its bidirectional formatting characters.
std::string strip_bidi_controls(std::string_view text);

// The text without bidirectional formatting or control characters, trimmed
// of Unicode white space: what is shown and stored of such a name.
std::string neutralise_shown_text(std::string_view text);

}  // namespace qm
