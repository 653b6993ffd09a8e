#pragma once

// Random (version 4) UUIDs: ids, session ids, tokens and request ids of LAN
// sharing, drawn from the system's CSPRNG.

#include <string>
#include <string_view>

namespace qm::lan {

// 36 characters, hyphenated, lower case.
std::string new_uuid();

// True for a UUID in one of the four standard text forms: hyphenated, 32
// plain digits, hyphenated in braces, or "urn:uuid:" and the hyphenated
// form; hexadecimal digits in either case.
bool is_uuid_text(std::string_view text);

}  // namespace qm::lan
