#pragma once

// The subset of DNS messages (RFC 1035, with the mDNS rules of RFC 6762)
// that DNS-SD browsing and advertising need: questions, and PTR, SRV, TXT
// and A records. Decoding follows compression pointers (forward or backward,
// bounded) and refuses anything malformed; encoding writes names whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::lan::mdns {

enum RecordType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kSrv = 33, kAny = 255 };

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kCacheFlush = 0x8000;  // rrclass top bit in answers
inline constexpr std::uint16_t kUnicastResponse = 0x8000;  // qclass top bit in questions

struct Question {
  std::string name;  // dotted, with the final dot: "_localsend._tcp.local."
  std::uint16_t type = kPtr;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 120;
  bool cache_flush = false;
  // By type: PTR target; SRV target, port; TXT strings; A address (dotted).
  std::string target;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::string address;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers and additional records together
};

std::string encode(const Message& message);
// Nothing for a malformed message.
std::optional<Message> decode(std::string_view bytes);

// Case-insensitive name comparison (ASCII), as DNS compares names.
bool same_name(std::string_view a, std::string_view b);

}  // namespace qm::lan::mdns
