#pragma once

// The text forms of UUIDs. LAN sharing draws its ids, session ids, tokens
// and request ids with platform::random_uuid.

#include <string>
#include <string_view>

namespace qm::lan {

// True for a UUID in one of the four standard text forms: hyphenated, 32
// plain digits, hyphenated in braces, or "urn:uuid:" and the hyphenated
// form; hexadecimal digits in either case.
bool is_uuid_text(std::string_view text);

}  // namespace qm::lan
