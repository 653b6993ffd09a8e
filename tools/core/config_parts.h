#pragma once

// Pieces of parse_core_config, one per top-level member; not for other users.

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config.h"

namespace qm::core::config_parts {

// A JSON string or an array of strings, as sing-box accepts for list members.
Result<std::vector<std::string>> string_list(const Json& value, const std::string& where);
Result<std::uint64_t> unsigned_member(const Json& object, const char* name, std::uint64_t fallback,
                                      const std::string& where);

// An array of rules in the rule-set source form (headless rules).
Status check_headless_rules(const Json& rules, const std::string& where);

Status parse_outbounds(const Json& root, CoreConfig& config);
Status parse_route(const Json& root, CoreConfig& config);

}  // namespace qm::core::config_parts
