// The value codec shared by every backend and by the client's proxy logic,
// and the one-by-one batch of the stores that have no better one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/internet_settings.h"

namespace qm::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Low byte first whatever the machine's own byte order, matching units_of.
void append_utf16le(std::string& out, char16_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

// The condition i + 1 < size leaves out an odd last byte. Going through unsigned char matters: a
// byte such as D8 may be negative as a char and would spoil the upper bits. The bytes 3D D8 give
// 0xD83D.
std::u16string units_of(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<unsigned char>(bytes[i]);
    auto hi = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(lo | (hi << 8));
  }
  return units;
}

std::string utf8_from_units(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The bound on i + 1 comes first, so
    // a high surrogate at the very end is treated as unpaired.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Decodes one code point at `i`, advancing it; malformed input yields
// U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::optional<Utf8Char> c = decode_utf8(s.substr(i));
  // Moving on by one byte even after a failed decode keeps the caller's loop from standing still.
  i += c ? c->length : 1;
  return c ? c->value : U'\uFFFD';
}

}  // namespace

std::optional<std::uint32_t> read_number(const RawValue& value) {
  // The exact size keeps the index in b within bounds. b widens to 32 bits before the shift, so a
  // top byte of 80 or more does not overflow a signed int.
  if (value.bytes.size() != 4) return std::nullopt;
  auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(value.bytes[i])); };
  switch (value.type) {
    case ValueType::kDword:
      return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
    case ValueType::kDwordBigEndian:
      return b(3) | (b(2) << 8) | (b(1) << 16) | (b(0) << 24);
    case ValueType::kString:
    case ValueType::kExpandString:
    case ValueType::kMultiString:
    case ValueType::kBinary:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const RawValue& value) {
  if (value.type != ValueType::kString && value.type != ValueType::kExpandString &&
      value.type != ValueType::kMultiString) {
    return std::nullopt;
  }
  std::u16string units = units_of(value.bytes);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // The closing NULs are already gone here; otherwise they would turn into line feeds at the end
  // of the text.
  if (value.type == ValueType::kMultiString) {
    for (char16_t& u : units) {
      if (u == u'\0') u = u'\n';
    }
  }
  return utf8_from_units(units);
}

std::string utf16le_from_utf8(std::string_view utf8) {
  std::string out;
  // Two bytes of output per byte of input is the upper limit, reached by ASCII; a four-byte
  // character needs only four.
  out.reserve(utf8.size() * 2);
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = next_code_point(utf8, i);
    // For U+1F600 the rest is 0xF600: its upper ten bits 0x3D give D83D and its lower ten bits
    // 0x200 give DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      append_utf16le(out, static_cast<char16_t>(0xD800 + (c >> 10)));
      append_utf16le(out, static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      append_utf16le(out, static_cast<char16_t>(c));
    }
  }
  return out;
}

RawValue number_value(std::uint32_t number) {
  std::string bytes(4, '\0');
  // The lowest byte goes first, so 0x12345678 is stored as 78 56 34 12, the order read_number
  // expects for kDword.
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return RawValue{ValueType::kDword, std::move(bytes)};
}

// Applies the changes in order and stops at the first failure, leaving the earlier ones in place.
// A removal of an absent value counts as done only with missing_ok. An empty batch succeeds.
Status InternetSettingsKey::change(std::span<const ValueChange> changes) {
  for (const ValueChange& c : changes) {
    if (c.value) {
      RETURN_IF_ERROR(write(c.name, *c.value));
      continue;
    }
    Status removed = remove(c.name);
    if (!removed && !(c.missing_ok && removed.error().key == kValueNotFound)) return removed;
  }
  return {};
}

RawValue text_value(std::string_view utf8) {
  std::string bytes = utf16le_from_utf8(utf8);
  // Two zero bytes are one UTF-16 terminator, which read_text strips again; an empty text is
  // therefore stored as two bytes.
  bytes.append(2, '\0');
  return RawValue{ValueType::kString, std::move(bytes)};
}

}  // namespace qm::platform
