#pragma once

// How much text one peer may leave on this device. Within any minute a peer
// (by certificate fingerprint) gets at most kTextsPerWindow messages and
// kTextBytesPerWindow bytes; the store keeps at most kStoredTextBytesPerPeer
// bytes of its received texts. Beyond either a text is refused (the route
// answers 429) before anyone is asked or anything is stored.
//
// Paired and unpaired senders are counted in tables of their own: anyone
// can make new certificates, and a flood of them fills the unpaired table
// (kMaxUnpairedQuotaPeers) but never takes a paired device's place. The
// paired table is capped too (kMaxQuotaPeers), though only the user's own
// pairings can grow it.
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
inline constexpr std::size_t kMaxUnpairedQuotaPeers = 64;

enum class Sender { kPaired, kUnpaired };

class TextQuota {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts the text against the peer's window and answers true, or answers
  // false and counts nothing.
  bool admit(std::string_view fingerprint, Sender sender, std::uint64_t bytes, Clock::time_point now);

 private:
  struct Sent {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  struct Window {
    std::deque<Sent> sent;
    std::uint64_t bytes = 0;
  };
  using Table = std::map<std::string, Window, std::less<>>;
  static void forget_before(Window& window, Clock::time_point since);
  static bool admit_in(Table& table, std::size_t cap, std::string_view fingerprint, std::uint64_t bytes,
                       Clock::time_point now);

  std::mutex mutex_;  // "text quota lock"
  Table paired_;
  Table unpaired_;
};

}  // namespace qm::lan
