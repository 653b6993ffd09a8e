#pragma once

// The reason a refusing core gives, taken from what its check wrote to
// standard error, for the page and the log: the real core writes
// "FATAL[0000] decode config at <file>: outbounds[14].server: ...", the
// stand-in "+0000 2025-01-02 03:04:05 FATAL configuration refused: ...".
// Pure; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::size_t kMaxCheckReasonBytes = 400;

// The text after the severity of the first line that has "FATAL", "PANIC"
// or "ERROR" as a word (a "[...]" right after the word and the separators
// after it skipped), with terminal sequences removed and secrets masked as
// in the log (base/log_mask.h), other control characters as spaces, and cut
// to kMaxCheckReasonBytes at a character boundary with "…" appended. Nothing
// when no line has such a word or nothing follows it.
std::optional<std::string> first_error_line(std::string_view errors);

}  // namespace qm
