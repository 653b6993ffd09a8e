#pragma once

// A table-driven check of the members of one JSON object, in the way the
// real core decodes its configuration: every member must be one the object
// knows, every value must be of its member's kind, and a null value counts
// as "not set". Errors name the member's path ("outbounds[3].tls.alpn").
// The tables (outbound_schema.cpp) are constant arrays of Field. Shared by
// the client's check of a profile's nodes and the stand-in core.

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::core {

// "30s", "3m", "1h", "500ms", "1m30s".
Result<std::chrono::milliseconds> parse_duration(std::string_view text);

namespace members {

// A check of its own for a member whose value is an object or has a shape
// of its own; `where` is the member's path.
using Check = Status (*)(const Json& value, const std::string& where);

enum class Kind {
  kString,
  kBool,
  kPort,      // an integer 0-65535
  kUint,      // a non-negative integer
  kStrings,   // a string or an array of strings
  kDuration,  // a string such as "30s", "1m30s", "500ms"
  kHeaders,   // an object of strings or arrays of strings
  kChoice,    // one of `choices`
  kCustom,    // `check`
};

struct Field {
  std::string_view name;
  Kind kind = Kind::kString;
  std::span<const std::string_view> choices = {};
  Check check = nullptr;
};

using Fields = std::span<const Field>;

constexpr Field text(std::string_view name) { return {name, Kind::kString}; }
constexpr Field flag(std::string_view name) { return {name, Kind::kBool}; }
constexpr Field port(std::string_view name) { return {name, Kind::kPort}; }
constexpr Field count(std::string_view name) { return {name, Kind::kUint}; }
constexpr Field texts(std::string_view name) { return {name, Kind::kStrings}; }
constexpr Field duration(std::string_view name) { return {name, Kind::kDuration}; }
constexpr Field headers(std::string_view name) { return {name, Kind::kHeaders}; }
constexpr Field choice(std::string_view name, std::span<const std::string_view> choices) {
  return {name, Kind::kChoice, choices};
}
constexpr Field custom(std::string_view name, Check check) { return {name, Kind::kCustom, {}, check}; }

// `value` must be an object whose every member is in one of `groups` and
// passes its field's check; members are checked in name order, so the
// first fault reported is always the same one.
Status check_members(const Json& value, const std::string& where, std::span<const Fields> groups);
inline Status check_members(const Json& value, const std::string& where, std::initializer_list<Fields> groups) {
  return check_members(value, where, std::span<const Fields>(groups.begin(), groups.size()));
}

// One value against its field; `where` is the value's own path.
Status check_field(const Field& field, const Json& value, const std::string& where);

// A member the object cannot do without: present, not null, and not an
// empty string or array. "<where>.<name>: missing".
Status require(const Json& object, const std::string& where, std::string_view name);

// The member's value when it is set (present and not null), else null.
const Json* set_member(const Json& object, std::string_view name);

}  // namespace members

}  // namespace qm::core
