#pragma once

// A subscription text -> a JSON array of sing-box outbounds.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::converter {

// The largest subscription text the converter reads; the client never hands
// over more.
inline constexpr std::size_t kMaxInputBytes = 2'097'152;

// The lines of a subscription: the text itself, or, when the whole text is
// base64 (as providers commonly serve it), the decoded text. Lines are
// trimmed; empty lines are dropped. A leading byte-order mark is ignored.
std::vector<std::string> subscription_lines(std::string_view text);

// One outbound per usable line, in the order of the lines; or, when the text
// is a JSON object with a "proxies" array (Clash proxy mappings, as the front
// end sends them), one per usable proxy, tagged with its name. A tag that is
// already taken gets " 2", " 3", ... appended, since sing-box refuses
// duplicate tags. Nothing usable gives [].
Json convert_subscription(std::string_view text);

}  // namespace qm::converter
