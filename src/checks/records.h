#pragma once

// The vocabulary of the service availability checks: the table of the 28
// services, one HTTP answer as the verdict rules read it, a rule's verdict
// and the result of one service's check as the front end receives it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::checks {

// The services in the order a run takes them when the caller names none,
// and the order the front end groups them in: "ai" 1-6, "streaming" 7-25,
// "other" 26-28.
inline constexpr std::array<std::string_view, 28> kServiceIds = {
    "chatgpt", "claude",  "gemini",    "copilot", "perplexity", "metaai",  "netflix",
    "disney",  "youtube", "prime",     "max",     "paramount",  "peacock", "hulu",
    "dazn",    "abema",   "bahamut",   "bilibili", "bbc",       "iqiyi",   "kktv",
    "viu",     "mytvsuper", "spotify", "tiktok",  "apple",      "wikipedia", "reddit"};

bool is_service_id(std::string_view id);

// The most bytes of a response body any rule sees.
inline constexpr std::size_t kBodyCap = 524'288;
// The most characters of collected set-cookie / location values.
inline constexpr std::size_t kHeaderTextCap = 4'096;
// Node ids are cut to this many characters (code points).
inline constexpr std::size_t kNodeIdChars = 128;

// The collected answer of one request. `error_kind` is "timeout" or
// "connect" exactly when no response head arrived; then `status` is 0 and
// `body` and `header_text` are empty.
struct UnlockResponse {
  std::string final_url;
  std::string body;         // at most kBodyCap bytes, valid UTF-8
  std::string header_text;  // set-cookie then location values, one a line
  std::string error_kind;   // "", "timeout" or "connect"
  std::uint16_t status = 0;
};

// An empty answer carrying a failure kind (a step that was never sent but
// must look failed to its rule).
UnlockResponse failed_response(std::string_view kind);

enum class UnlockStatus { kAvailable, kPartial, kRegionBlocked, kUnreachable, kUnknown };

std::string_view status_text(UnlockStatus status);
std::string_view status_message(UnlockStatus status);

// A verdict. Built only through make_outcome, so the message always follows
// the status, the region is a normalised code and the error code is clean.
struct UnlockOutcome {
  std::string region;
  std::string error_code;
  UnlockStatus status = UnlockStatus::kUnknown;
  std::string message;

  bool operator==(const UnlockOutcome&) const = default;
};

struct UnlockResult {
  std::string service_id;
  std::string node_id;
  UnlockStatus status = UnlockStatus::kUnknown;
  std::string region;
  std::uint64_t latency_ms = 0;
  std::string message;
  std::string error_code;
  std::int64_t tested_at = 0;  // Unix milliseconds

  bool operator==(const UnlockResult&) const = default;
};

// {"serviceId","nodeId","status","region","latencyMs","message","errorCode","testedAt"};
// every member always present.
Json serialize_unlock_result(const UnlockResult& result);

// The first `max` code points of `text` (which is valid UTF-8 or gets cut
// at a byte that starts no character).
std::string first_chars(std::string_view text, std::size_t max);

}  // namespace qm::checks
