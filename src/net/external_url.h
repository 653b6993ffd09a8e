#pragma once

// The check a link passes before it leaves the client for another program.
// Only absolute http, https and tg links with a host and without user name
// or password get through; the link that is handed on is the URL Standard
// (WHATWG) serialisation of the parsed text, not the text itself, so the
// receiving program sees exactly what was checked.
//
// Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::size_t kMaxExternalUrlBytes = 8192;

// The normalised link, or none when any rule refuses it:
//   more than 8,192 bytes or not valid UTF-8;
//   a character below U+0020 or from U+007F to U+009F anywhere (tested on
//   the raw text, so a tab or line break is refused although a URL parser
//   would drop it; the space is allowed and leading or trailing ones are
//   trimmed by the parser);
//   not an absolute URL; a scheme other than http, https, tg;
//   no host (a "tg" link needs "//" and a host); a user name or password.
// Host names must be ASCII (punycode "xn--" labels pass as they are); a host
// with other characters is refused instead of being converted.
std::optional<std::string> normalize_external_url(std::string_view text);

}  // namespace qm
