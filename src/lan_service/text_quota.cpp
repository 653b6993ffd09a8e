/*
 * Keeps a sliding-window quota per peer: an admitted text is stored with its time and size, and a
 * new one passes when what the last 60 seconds hold leaves room for it. admit takes the lock and
 * picks the table with its cap; admit_in, which relies on that lock, first drops expired entries,
 * then compares both limits.
 */
#include "lan_service/text_quota.h"

#include <iterator>

namespace qm::lan {

void TextQuota::forget_before(Window& window, Clock::time_point since) {
  // Entries are in admission order, so the loop can stop at the first younger one; one exactly 60
  // s old is dropped.
  while (!window.sent.empty() && window.sent.front().at <= since) {
    window.bytes -= window.sent.front().bytes;
    window.sent.pop_front();
  }
}

bool TextQuota::admit_in(Table& table, std::size_t cap, std::string_view fingerprint, std::uint64_t bytes,
                         Clock::time_point now) {
  const Clock::time_point since = now - kTextWindow;
  auto it = table.find(fingerprint);
  if (it == table.end()) {
    if (table.size() >= cap) {
      // Peers that sent nothing within the window hold no quota.
      for (auto entry = table.begin(); entry != table.end();) {
        forget_before(entry->second, since);
        entry = entry->second.sent.empty() ? table.erase(entry) : std::next(entry);
      }
      if (table.size() >= cap) return false;
    }
    it = table.emplace(std::string(fingerprint), Window{}).first;
  }
  Window& window = it->second;
  forget_before(window, since);
  if (window.sent.size() >= kTextsPerWindow || window.bytes + bytes > kTextBytesPerWindow) return false;
  window.sent.push_back(Sent{now, bytes});
  window.bytes += bytes;
  return true;
}

bool TextQuota::admit(std::string_view fingerprint, Sender sender, std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (sender == Sender::kPaired) return admit_in(paired_, kMaxQuotaPeers, fingerprint, bytes, now);
  return admit_in(unpaired_, kMaxUnpairedQuotaPeers, fingerprint, bytes, now);
}

}  // namespace qm::lan
