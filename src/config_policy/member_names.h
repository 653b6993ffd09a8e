#pragma once

// Member names compared the way the core reads them. The core decodes its
// configuration with its language's standard JSON decoder, which matches a
// member to an option without regard to letter case ("Log", "LOG" and
// "log" all set `log`) and, given two members that match one option, keeps
// the later one silently. Every check of a member's name that decides what
// the core is handed goes through fold_member_name, so that a name the
// client strips, forbids or owns is caught in any spelling.
//
// The values of map members (HTTP headers, a hosts server's predefined
// names) are data, not options: the decoder keeps their names exactly as
// written, so they are neither folded nor compared here.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm {

// The name two members share when the core takes them for one option:
// ASCII letters in lower case, and the two other letters whose simple case
// folding is an ASCII one, KELVIN SIGN (U+212A) as "k" and LONG S (U+017F)
// as "s". Everything else stays as written: no option of the core has a
// name outside ASCII, so such a member names no option however it folds.
std::string fold_member_name(std::string_view name);

// Whether the members of the value of a member named `folded` (already
// folded) are map entries rather than options.
bool holds_map_entries(std::string_view folded);

// The member of `object` the core reads as `folded` (an already folded
// name): the exact spelling when it is there, else any spelling; null when
// there is none or `object` is no object.
const Json* find_member(const Json& object, std::string_view folded);

// Removes every member of `object` the core reads as `folded`.
void erase_member(Json& object, std::string_view folded);

// "native.configAmbiguousMember" with the option's folded name when one
// object of the document holds two members the core reads as one option;
// otherwise renames every member to its folded name, so that the document
// reads the same to the core and every later check can compare names
// exactly. Map entries keep their names.
Status fold_member_names(Json& document);

}  // namespace qm
