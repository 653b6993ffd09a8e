#pragma once

// Turns the bytes of one imported rule file into what the front end needs:
// {"rules": <rules the proxy core produced and accepted>} or {"text": T}
// for a text the front end parses itself. The form is sniffed here; every
// binary or source conversion is the core's ("import-rule-set",
// "decode-mrs"), each run through the sidecar runner with its own
// temporary file.
//
// Sniffing, first that applies:
//   empty or over 8 MiB            "customRules.tooLarge"
//   starts with "SRS"              import through the core -> {"rules"}
//   starts with 28 B5 2F FD        (at most 2 MiB) "decode-mrs" -> {"text"}
//   anything else                  UTF-8 text; leading U+FEFF removed, then
//                                  Unicode white space trimmed (at most
//                                  1.5 MiB after trimming):
//     empty, or JSON with "payload"  {"text"}
//     starts with "{"                import; its error is the answer
//     starts with "//" or "/*"       import; on failure {"text"}
//     otherwise                      {"text"}
//
// Blocking: up to two core runs of 15 s each (import, then the check of a
// small configuration around the imported rules).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "sidecar/sidecar_runner.h"

namespace qm {

inline constexpr std::size_t kMaxRuleFileBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxCompressedRuleSetBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxRuleTextBytes = 1572864;
inline constexpr std::size_t kRuleSetOutputLimit = 1572864;

// Errors: "customRules.tooLarge", "customRules.invalidFile", or the system
// text of a temporary file that could not be created or written.
Result<Json> decode_rule_set(const std::filesystem::path& core, std::string_view bytes,
                             std::chrono::milliseconds timeout = kSidecarTimeout);

// The core's "import-rule-set" of `source`, then its check of a
// configuration with the rules as an inline set. The rules are the output's
// "rules" member (an empty array when it has none). Errors: as above.
Result<Json> import_rule_set(const std::filesystem::path& core, std::string_view source,
                             std::chrono::milliseconds timeout = kSidecarTimeout);

// The limit `bytes` pass in the form the decoding reads them in: any file
// kMaxRuleFileBytes, a compressed rule set kMaxCompressedRuleSetBytes, UTF-8
// text kMaxRuleTextBytes once trimmed. Nothing when they are within it, or
// are text that is not UTF-8 (which the decoding refuses as such). Cheap: a
// caller refuses a file by its size before any other work.
std::optional<std::size_t> rule_file_limit_passed(std::string_view bytes);

// True for an object with a member "payload" (a rule-provider document).
bool is_payload_document(const Json& value);

// The text form of rule-file bytes: leading byte order marks dropped, then
// Unicode white space trimmed at both ends. REQUIRES: valid UTF-8.
std::string_view trim_rule_text(std::string_view text);

}  // namespace qm
