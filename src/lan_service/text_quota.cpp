#include "lan_service/text_quota.h"

#include <iterator>

namespace qm::lan {

void TextQuota::forget_before(Window& window, Clock::time_point since) {
  while (!window.sent.empty() && window.sent.front().at <= since) {
    window.bytes -= window.sent.front().bytes;
    window.sent.pop_front();
  }
}

bool TextQuota::admit(std::string_view fingerprint, std::uint64_t bytes, Clock::time_point now) {
  const Clock::time_point since = now - kTextWindow;
  std::lock_guard lock(mutex_);
  auto it = peers_.find(fingerprint);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxQuotaPeers) {
      // Peers that sent nothing within the window hold no quota.
      for (auto entry = peers_.begin(); entry != peers_.end();) {
        forget_before(entry->second, since);
        entry = entry->second.sent.empty() ? peers_.erase(entry) : std::next(entry);
      }
      if (peers_.size() >= kMaxQuotaPeers) return false;
    }
    it = peers_.emplace(std::string(fingerprint), Window{}).first;
  }
  Window& window = it->second;
  forget_before(window, since);
  if (window.sent.size() >= kTextsPerWindow || window.bytes + bytes > kTextBytesPerWindow) return false;
  window.sent.push_back(Sent{now, bytes});
  window.bytes += bytes;
  return true;
}

}  // namespace qm::lan
