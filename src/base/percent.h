#pragma once

// Percent-encoding (%XX, upper-case hex) and decoding. Each caller names the
// set of bytes it escapes: URLs, query values, file URIs and path segments
// each have their own, and those sets are what peers and stored addresses
// already rely on. Pure functions, safe from any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The bytes an encoder escapes.
class PercentEncodeSet {
 public:
  // Controls below 0x20 and every byte from 0x7F up, plus `extra`.
  static constexpr PercentEncodeSet controls_and(std::string_view extra) {
    PercentEncodeSet set;
    for (int c = 0; c < 256; ++c) set.escaped_[static_cast<std::size_t>(c)] = c < 0x20 || c > 0x7E;
    for (char c : extra) set.escaped_[static_cast<unsigned char>(c)] = true;
    return set;
  }
  // Every byte but ASCII letters, digits and `kept`.
  static constexpr PercentEncodeSet all_but_alnum_and(std::string_view kept) {
    PercentEncodeSet set;
    for (int c = 0; c < 256; ++c) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      set.escaped_[static_cast<std::size_t>(c)] = !alnum;
    }
    for (char c : kept) set.escaped_[static_cast<unsigned char>(c)] = false;
    return set;
  }

  constexpr bool escapes(unsigned char c) const { return escaped_[c]; }

 private:
  std::array<bool, 256> escaped_{};
};

namespace percent_sets {
// The URL Standard's sets.
inline constexpr PercentEncodeSet kC0Control = PercentEncodeSet::controls_and("");
inline constexpr PercentEncodeSet kFragment = PercentEncodeSet::controls_and(" \"<>`");
inline constexpr PercentEncodeSet kQuery = PercentEncodeSet::controls_and(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQuery = PercentEncodeSet::controls_and(" \"#<>'");
inline constexpr PercentEncodeSet kPath = PercentEncodeSet::controls_and(" \"#<>?`{}");
// One path segment of a URL we build from a name: the path set plus '/' and
// '%', so the name stays one segment and decodes back to itself.
inline constexpr PercentEncodeSet kPathSegment = PercentEncodeSet::controls_and(" \"#<>?`{}/%");
// RFC 3986's unreserved characters stay: any text becomes one query value.
inline constexpr PercentEncodeSet kUnreserved = PercentEncodeSet::all_but_alnum_and("-._~");
// A file URI's path: unreserved characters and '/' stay.
inline constexpr PercentEncodeSet kFilePath = PercentEncodeSet::all_but_alnum_and("-._~/");
}  // namespace percent_sets

std::string percent_encode(std::string_view text, const PercentEncodeSet& set);

// The URL Standard's percent-decode: a '%' without two hex digits after it
// stays as it is. Never fails.
std::string percent_decode(std::string_view text);

struct StrictPercentDecode {
  bool plus_is_space = false;  // application/x-www-form-urlencoded
  bool refuse_nul = false;     // "%00" is refused
};

// Decoding that refuses what a lenient decoder would pass: nothing when a
// '%' lacks two hex digits after it (or, when asked, encodes NUL).
std::optional<std::string> percent_decode_strict(std::string_view text, StrictPercentDecode rules = {});

}  // namespace qm
