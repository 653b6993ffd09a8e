#pragma once

// Typed arguments of a command, read from the call's argument object under
// their camelCase keys. Conversion is strict: nothing is coerced (1.5 is not
// an unsigned integer, "true" is not a boolean). The failure texts are the
// ones the front end already knows from the desktop framework.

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

// Converts one JSON value; an error's key is the converter's reason.
template <class T>
struct ArgConverter;

// base/json.h's, under the name its callers here have always used.
using qm::describe_json_type;

template <>
struct ArgConverter<bool> {
  static Result<bool> convert(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail("invalid type: " + describe_json_type(v) + ", expected a boolean");
  }
};

template <>
struct ArgConverter<std::string> {
  static Result<std::string> convert(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail("invalid type: " + describe_json_type(v) + ", expected a string");
  }
};

template <>
struct ArgConverter<std::uint64_t> {
  static Result<std::uint64_t> convert(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail("invalid value: " + describe_json_type(v) + ", expected u64");
  }
};

template <>
struct ArgConverter<std::int64_t> {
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
  static Result<double> convert(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return fail("invalid type: " + describe_json_type(v) + ", expected f64");
  }
};

template <>
struct ArgConverter<Json> {
  static Result<Json> convert(const Json& v) { return v; }
};

template <class T>
struct ArgConverter<std::vector<T>> {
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

// The failure texts of argument and state extraction (the last one for the
// log only).
std::string missing_key_text(std::string_view cmd, std::string_view key);
std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason);
std::string state_not_managed_text(std::string_view cmd, std::string_view field);

// A required argument: an absent key answers the missing-key text; null is a
// value that does not convert.
template <class T>
Result<T> arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) return fail(missing_key_text(call.cmd, key));
  Result<T> converted = ArgConverter<T>::convert(*it);
  if (!converted) return fail(invalid_args_text(call.cmd, key, converted.error().text()));
  return converted;
}

// An optional argument: absent and null are both "not given".
template <class T>
Result<std::optional<T>> optional_arg(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<T>();
  Result<T> converted = ArgConverter<T>::convert(*it);
  if (!converted) return fail(invalid_args_text(call.cmd, key, converted.error().text()));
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
