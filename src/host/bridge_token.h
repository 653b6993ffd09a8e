#pragma once
// The page's first frame over the bridge, which shows its token: read apart
// from the server so that its reading (and fuzzing) needs no socket.

#include <optional>
#include <string>
#include <string_view>

namespace qm::host {

// The token of a page's first frame: exactly {"token": "..."} in strict
// JSON; nothing for anything else.
std::optional<std::string> read_token_frame(std::string_view frame);

}  // namespace qm::host
