/*
 * Checks whether a text has the form of a UUID, by length first and then by hyphens and digits;
 * version and variant bits are not looked at.
 */
#include "lan_service/uuid.h"

#include <cctype>

#include "base/strings.h"

namespace qm::lan {

namespace {

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return false;
  }
  // The length is known to be 36 here, so each offset exists; the groups skip positions 8, 13, 18
  // and 23, tested above.
  return all_hex(text.substr(0, 8)) && all_hex(text.substr(9, 4)) && all_hex(text.substr(14, 4)) &&
         all_hex(text.substr(19, 4)) && all_hex(text.substr(24));
}

bool urn_prefix(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  return text.size() >= kUrn.size() && equal_ignoring_ascii_case(text.substr(0, kUrn.size()), kUrn);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
  // 45 is the 9 characters of the prefix plus the 36 of the hyphenated form.
  if (text.size() == 45 && urn_prefix(text)) return hyphenated(text.substr(9));
  return hyphenated(text);
}

}  // namespace qm::lan
