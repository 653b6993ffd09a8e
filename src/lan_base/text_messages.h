#pragma once

// The rules every text message meets (checked by the receiver and by the
// sender before anything leaves the device) and its history record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lan_base/front_records.h"
#include "lan_base/lan_error.h"

namespace qm::lan {

inline constexpr std::size_t kMaxTextBytes = 65536;
inline constexpr std::string_view kTextFileType = "application/vnd.quenmoor.text";
inline constexpr std::string_view kTextFileName = "message.txt";

// At most 65,536 bytes of UTF-8, not blank after trimming Unicode white
// space, no NUL. Otherwise LanError kInvalidText.
LanStatus is_valid_text_message(std::string_view text);

// A history row of a text: state COMPLETED, the byte length as size, no file
// name and no save path; the peer's fingerprint is left empty for the caller.
// `now_unix` absent (a clock before 1970) leaves finishedAt null.
HistoryRecord text_history_record(std::string id, std::string direction, std::string peer_alias, std::string text,
                                  std::optional<std::int64_t> now_unix);

// Whole seconds since 1970 of the system clock, or nothing before 1970.
std::optional<std::int64_t> unix_now();

}  // namespace qm::lan
