#pragma once

// Typed arguments of a command, read from the call's argument object under
// their camelCase keys. Conversion is strict: nothing is coerced (1.5 is not
// an unsigned integer, "true" is not a boolean). A failure answers a message
// key with the argument's name and what it must be, in words the page
// translates; the converter's technical reason goes to the log alone.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/message_keys.h"
#include "base/result.h"
#include "host/invoke.h"
#include "host/state_store.h"

namespace qm::host {

// Converts one JSON value; an error's key is the converter's reason (for
// the log). expected() is what the value must be, as a message text
// (argument_kind below).
template <class T>
struct ArgConverter;

// What an argument must be, as the text of an "native.argumentKind..."
// message: the "expected" value of "native.argumentInvalid".
std::string argument_kind(std::string_view kind_key);
std::string whole_number_kind(std::uint64_t min, std::uint64_t max);

// base/json.h's, under the name its callers here have always used.
using qm::describe_json_type;

template <>
struct ArgConverter<bool> {
  static std::string expected() { return argument_kind(keys::kArgumentKindBoolean); }
  static Result<bool> convert(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail("invalid type: " + describe_json_type(v) + ", expected a boolean");
  }
};

template <>
struct ArgConverter<std::string> {
  static std::string expected() { return argument_kind(keys::kArgumentKindText); }
  static Result<std::string> convert(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail("invalid type: " + describe_json_type(v) + ", expected a string");
  }
};

template <>
struct ArgConverter<std::uint64_t> {
  static std::string expected() { return argument_kind(keys::kArgumentKindCount); }
  static Result<std::uint64_t> convert(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail("invalid value: " + describe_json_type(v) + ", expected u64");
  }
};

template <>
struct ArgConverter<std::int64_t> {
  static std::string expected() { return argument_kind(keys::kArgumentKindInteger); }
  static Result<std::int64_t> convert(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    return fail("invalid value: " + describe_json_type(v) + ", expected i64");
  }
};

template <>
struct ArgConverter<std::uint16_t> {
  static std::string expected() { return whole_number_kind(0, 0xFFFF); }
  static Result<std::uint16_t> convert(const Json& v) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      std::uint64_t n = v.get<std::uint64_t>();
      if (n <= 0xFFFF) return static_cast<std::uint16_t>(n);
    }
    return fail("invalid value: " + describe_json_type(v) + ", expected u16");
  }
};

template <>
struct ArgConverter<double> {
  static std::string expected() { return argument_kind(keys::kArgumentKindNumber); }
  static Result<double> convert(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return fail("invalid type: " + describe_json_type(v) + ", expected f64");
  }
};

template <>
struct ArgConverter<Json> {
  static std::string expected() { return {}; }
  static Result<Json> convert(const Json& v) { return v; }
};

template <class T>
struct ArgConverter<std::vector<T>> {
  static std::string expected() { return argument_kind(keys::kArgumentKindList); }
  static Result<std::vector<T>> convert(const Json& v) {
    if (!v.is_array()) return fail("invalid type: " + describe_json_type(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      ASSIGN_OR_RETURN(T converted, ArgConverter<T>::convert(item));
      out.push_back(std::move(converted));
    }
    return out;
  }
};

template <class T>
struct ArgConverter<std::map<std::string, T>> {
  static std::string expected() { return argument_kind(keys::kArgumentKindRecord); }
  static Result<std::map<std::string, T>> convert(const Json& v) {
    if (!v.is_object()) return fail("invalid type: " + describe_json_type(v) + ", expected a map");
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      ASSIGN_OR_RETURN(T converted, ArgConverter<T>::convert(it.value()));
      out.emplace(it.key(), std::move(converted));
    }
    return out;
  }
};

// The technical texts of argument and state extraction, for the log.
std::string missing_key_text(std::string_view cmd, std::string_view key);
std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason);
std::string state_not_managed_text(std::string_view cmd, std::string_view field);

// The one form of every argument refusal a page gets: the argument's name
// and what it must be, never the converter's words or the value sent (a
// caller's input comes back only cut short, and only in the log detail).
Error missing_argument(std::string_view cmd, std::string_view key);
Error invalid_argument(std::string_view cmd, std::string_view key, std::string expected, std::string_view reason);
// An argument that is there but cannot be used, where no kind says why.
Error unusable_argument(std::string_view cmd, std::string_view key, std::string_view reason);
// A record argument refused by its reader (base/json_record.h's wording):
// the field named in the reason and what it must be, where the reason says.
Error invalid_record_argument(std::string_view cmd, std::string_view key, std::string_view reason);

// A required argument: an absent key answers "native.argumentMissing"; null
// is a value that does not convert.
template <class T>
Result<T> arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) return fail(missing_argument(call.cmd, key));
  Result<T> converted = ArgConverter<T>::convert(*it);
  if (!converted) return fail(invalid_argument(call.cmd, key, ArgConverter<T>::expected(), converted.error().text()));
  return converted;
}

// An optional argument: absent and null are both "not given".
template <class T>
Result<std::optional<T>> optional_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<T>();
  Result<T> converted = ArgConverter<T>::convert(*it);
  if (!converted) return fail(invalid_argument(call.cmd, key, ArgConverter<T>::expected(), converted.error().text()));
  return std::optional<T>(std::move(*converted));
}

// Managed state of type T. Calls wait for the set-up, so a missing value is
// a fault of ours: the page gets "native.commandFailed", and the text naming
// `field` goes to the log only.
template <class T>
Result<std::shared_ptr<T>> state(const Invoke& call, std::string_view field) {
  std::shared_ptr<T> value = call.state ? call.state->get<T>() : nullptr;
  if (!value) return fail(keys::kCommandFailed, state_not_managed_text(call.cmd, field));
  return value;
}

}  // namespace qm::host
