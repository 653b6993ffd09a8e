/*
 * Checks a text against the limits, builds its history row and reads the clock for it.
 */
#include "lan_base/text_messages.h"

#include <chrono>

#include "base/utf8.h"

namespace qm::lan {

LanStatus is_valid_text_message(std::string_view text) {
  // The length is tested first, so the scans for NUL and white space run over at most 65,536
  // bytes.
  if (text.size() > kMaxTextBytes || text.find('\0') != std::string_view::npos ||
      trim_unicode_white_space(text).empty()) {
    return lan_fail(LanErrorKind::kInvalidText);
  }
  return {};
}

HistoryRecord text_history_record(std::string id, std::string direction, std::string peer_alias, std::string text,
                                  std::optional<std::int64_t> now_unix) {
  HistoryRecord r;
  r.id = std::move(id);
  r.direction = std::move(direction);
  r.peer_alias = std::move(peer_alias);
  // The length must be read before `text` is moved into the record below.
  r.size = text.size();
  r.state = "COMPLETED";
  r.finished_at = now_unix;
  r.text = std::move(text);
  return r;
}

std::optional<std::int64_t> unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (seconds.count() < 0) return std::nullopt;
  return seconds.count();
}

}  // namespace qm::lan
