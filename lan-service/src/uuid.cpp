/*
 * Makes random UUIDs and recognizes four spellings of one: plain, hyphenated, braced and URN. The
 * check looks at form only, not at version or variant bits.
 */
#include "lan-service/uuid.h"

#include <cctype>

#include "base/strings.h"
#include "platform/random.h"

namespace qm::lan {

std::string new_uuid() {
  std::string bytes = platform::random_bytes(16);
  // Keeps the low four bits: 0xAB becomes 0x4B.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

namespace {

bool all_hex(std::string_view text) {
  for (char c : text) {
    // The cast matters because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool hyphenated(std::string_view text) {
  // Checked first, so the fixed positions below stay in range.
  if (text.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (text[i] != '-') return false;
  }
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
  // 45 is the 9 character prefix plus 36. Any other length ends in hyphenated(), which refuses it.
  if (text.size() == 45 && urn_prefix(text)) return hyphenated(text.substr(9));
  return hyphenated(text);
}

}  // namespace qm::lan
