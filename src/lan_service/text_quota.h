#pragma once

// How much text one peer may leave on this device. Within any minute a peer
// (by certificate fingerprint) gets at most kTextsPerWindow messages and
// kTextBytesPerWindow bytes; the store keeps at most kStoredTextBytesPerPeer
// bytes of its received texts. Beyond either a text is refused (the route
// answers 429) before anyone is asked or anything is stored. The table is
// capped too: a flood of new certificates cannot grow it without bound.
//
// Pure apart from its lock: the caller passes the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qm::lan {

inline constexpr std::chrono::seconds kTextWindow{60};
inline constexpr std::size_t kTextsPerWindow = 30;
inline constexpr std::uint64_t kTextBytesPerWindow = 512 * 1024;
inline constexpr std::uint64_t kStoredTextBytesPerPeer = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxQuotaPeers = 256;

class TextQuota {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the text against the peer's window and answers true, or answers
  // false and counts nothing.
  bool admit(std::string_view fingerprint, std::uint64_t bytes, Clock::time_point now);

 private:
  struct Sent {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  struct Window {
    std::deque<Sent> sent;
    std::uint64_t bytes = 0;
  };
  void forget_before(Window& window, Clock::time_point since);

  std::mutex mutex_;  // "text quota lock"
  std::map<std::string, Window, std::less<>> peers_;
};

}  // namespace qm::lan
