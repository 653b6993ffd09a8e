#pragma once

// The stand-in's binary rule-set forms (README.md, "Rule-set files"):
//   compressed ("mrs"): one zstd frame holding a JSON object with
//                       "behavior" ("domain" or "ipcidr") and "payload";
//   compiled ("srs"):   the bytes "SRS", a version byte (1), then one zstd
//                       frame holding a rule-set source {"version":N,"rules":[...]}.
// Sources are JSON or JSON with // and /* */ comments.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::core {

inline constexpr std::string_view kZstdMagic = "\x28\xB5\x2F\xFD";
inline constexpr std::string_view kSrsMagic = "SRS";
inline constexpr char kSrsVersion = 1;

bool has_zstd_magic(std::string_view bytes);

// Decompresses one frame; fails past `limit` output bytes or on a bad frame.
Result<std::string> zstd_decompress(std::string_view frame, std::size_t limit);
std::string zstd_compress(std::string_view bytes);

// Removes // and /* */ comments outside strings; an unterminated block
// comment fails.
Result<std::string> strip_json_comments(std::string_view text);

std::string make_srs(std::string_view source_json);
std::string make_mrs(std::string_view json);

// A rule-set source checked as the core reads it: an object, "version" 1-3
// when present, "rules" an array of rules with known items. Answers the rules
// (an empty array when there are none).
Result<Json> rules_of_source(const Json& source);

}  // namespace qm::core
