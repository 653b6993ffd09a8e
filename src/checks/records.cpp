/*
 * Checks service ids and turns statuses and results into the text the front end reads. A status
 * has two forms: status_text is the word put in the JSON, and outcome_from_status compares against
 * it to read a status back, while status_message is the message key stored in a verdict.
 */
#include "checks/records.h"

#include <algorithm>

#include "base/utf8.h"
#include "base/message_keys.h"

namespace qm::checks {

bool is_service_id(std::string_view id) {
  return std::find(kServiceIds.begin(), kServiceIds.end(), id) != kServiceIds.end();
}

// The status stays 0 and the body empty, so with "timeout" or "connect" failed_request treats it
// like a request that got no answer.
UnlockResponse failed_response(std::string_view kind) {
  UnlockResponse response;
  response.error_kind = std::string(kind);
  return response;
}

std::string_view status_text(UnlockStatus status) {
  // Without a default case a compiler can warn about a status left out here; a value outside the
  // enum still ends as "unknown".
  switch (status) {
    case UnlockStatus::kAvailable: return "available";
    case UnlockStatus::kPartial: return "partial";
    case UnlockStatus::kRegionBlocked: return "region_blocked";
    case UnlockStatus::kUnreachable: return "unreachable";
    case UnlockStatus::kUnknown: break;
  }
  return "unknown";
}

std::string_view status_message(UnlockStatus status) {
  switch (status) {
    case UnlockStatus::kAvailable: return keys::kUnlockAvailable;
    case UnlockStatus::kPartial: return keys::kUnlockPartial;
    case UnlockStatus::kRegionBlocked: return keys::kUnlockRegionBlocked;
    case UnlockStatus::kUnreachable: return keys::kUnlockUnreachable;
    case UnlockStatus::kUnknown: break;
  }
  return keys::kUnlockUnknown;
}

Json serialize_unlock_result(const UnlockResult& result) {
  return Json{{"serviceId", result.service_id}, {"nodeId", result.node_id},
              {"status", status_text(result.status)},
              {"region", result.region},         {"latencyMs", result.latency_ms},
              {"message", result.message},       {"errorCode", result.error_code},
              {"testedAt", result.tested_at}};
}

std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t at = 0;
  // `n` counts characters and `at` bytes: for "éa" and a max of 2, `at` goes 0, 2, 3. A byte that
  // does not decode counts as one character, so the loop moves on.
  for (std::size_t n = 0; n < max && at < text.size(); ++n) {
    std::optional<Utf8Char> c = decode_utf8(text.substr(at));
    at += c ? c->length : 1;
  }
  return std::string(text.substr(0, at));
}

}  // namespace qm::checks
