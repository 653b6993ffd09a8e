#pragma once

// One declaration per record for both directions. A record's fields are
// listed once (JSON name, member, required or optional, bounds) and give the
// strict reading of an already parsed value (parse_json_strict refuses
// repeated names, depth and trailing text first) and the written form.
//
// Reading, with one wording for every record:
//   - an object with the declared names; a name not declared is refused
//     ("unknown field `x`, expected one of `a`, `b`") unless the record
//     ignores unknown members (records read from our own page or file that
//     always did);
//   - with array_form(), an array of the values in declaration order, which
//     may leave off the trailing fields after the last required one;
//   - "missing field `x`" for an absent required field;
//   - "<why> for field `x`" for a value of the wrong type or out of bounds,
//     `why` being "invalid type: <found>, expected <what>" or "invalid
//     value: <found>, expected <what>";
//   - null is a value only for std::optional members (it reads as absent).
// Writing: every field in declaration order, an empty std::optional as null.
//
// The reasons are plain texts; each caller puts them under its own message
// key, so the answers the front end already knows stay as they were.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qm {

// Inclusive bounds: of an integer's value, of a text's length in bytes or of
// a list's number of items.
struct JsonBounds {
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
};

enum class JsonPresence { kRequired, kOptional };

// A reason for the caller; empty on success.
using JsonReason = std::optional<std::string>;

namespace json_record_detail {

std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
JsonReason read_unsigned(const Json& v, std::uint64_t type_max, std::string_view type_name, const JsonBounds& bounds,
                         std::uint64_t& out);
JsonReason check_size(std::size_t size, const JsonBounds& bounds);

template <class T>
inline constexpr bool kIsUnsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

}  // namespace json_record_detail

// The value kinds a field may hold. Each reads one JSON value (answering a
// reason on failure) and writes one.
template <class T, class Enable = void>
struct JsonValue;

template <>
struct JsonValue<bool> {
  static JsonReason read(const Json& v, const JsonBounds&, bool& out) {
    if (!v.is_boolean()) return json_record_detail::invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  }
  static OrderedJson write(bool value) { return value; }
};

template <>
struct JsonValue<std::string> {
  static JsonReason read(const Json& v, const JsonBounds& bounds, std::string& out) {
    if (!v.is_string()) return json_record_detail::invalid_type(v, "a string");
    const std::string& text = v.get_ref<const std::string&>();
    if (JsonReason r = json_record_detail::check_size(text.size(), bounds)) return r;
    out = text;
    return std::nullopt;
  }
  static OrderedJson write(const std::string& value) { return value; }
};

template <class T>
struct JsonValue<T, std::enable_if_t<json_record_detail::kIsUnsigned<T>>> {
  static JsonReason read(const Json& v, const JsonBounds& bounds, T& out) {
    std::uint64_t wide = 0;
    if (JsonReason r = json_record_detail::read_unsigned(v, std::numeric_limits<T>::max(),
                                                         json_record_detail::unsigned_name<T>(), bounds, wide)) {
      return r;
    }
    out = static_cast<T>(wide);
    return std::nullopt;
  }
  static OrderedJson write(T value) { return value; }
};

template <>
struct JsonValue<std::int64_t> {
  static JsonReason read(const Json& v, const JsonBounds&, std::int64_t& out) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return std::nullopt;
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return std::nullopt;
    }
    return json_record_detail::invalid_value(v, "i64");
  }
  static OrderedJson write(std::int64_t value) { return value; }
};

// Bounds of a list apply to its number of items, not to the items.
template <class T>
struct JsonValue<std::vector<T>> {
  static JsonReason read(const Json& v, const JsonBounds& bounds, std::vector<T>& out) {
    if (!v.is_array()) return json_record_detail::invalid_type(v, "a sequence");
    if (JsonReason r = json_record_detail::check_size(v.size(), bounds)) return r;
    std::vector<T> items;
    items.reserve(v.size());
    for (const Json& item : v) {
      T value{};
      if (JsonReason r = JsonValue<T>::read(item, JsonBounds{}, value)) return r;
      items.push_back(std::move(value));
    }
    out = std::move(items);
    return std::nullopt;
  }
  static OrderedJson write(const std::vector<T>& values) {
    OrderedJson out = OrderedJson::array();
    for (const T& value : values) out.push_back(JsonValue<T>::write(value));
    return out;
  }
};

template <class T>
struct JsonValue<std::map<std::string, T>> {
  static JsonReason read(const Json& v, const JsonBounds& bounds, std::map<std::string, T>& out) {
    if (!v.is_object()) return json_record_detail::invalid_type(v, "a map");
    if (JsonReason r = json_record_detail::check_size(v.size(), bounds)) return r;
    std::map<std::string, T> entries;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T value{};
      if (JsonReason r = JsonValue<T>::read(it.value(), JsonBounds{}, value)) return r;
      entries.emplace(it.key(), std::move(value));
    }
    out = std::move(entries);
    return std::nullopt;
  }
  static OrderedJson write(const std::map<std::string, T>& values) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : values) out[key] = JsonValue<T>::write(value);
    return out;
  }
};

// Null is "no value"; bounds apply to a present one.
template <class T>
struct JsonValue<std::optional<T>> {
  static JsonReason read(const Json& v, const JsonBounds& bounds, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T value{};
    if (JsonReason r = JsonValue<T>::read(v, bounds, value)) return r;
    out = std::move(value);
    return std::nullopt;
  }
  static OrderedJson write(const std::optional<T>& value) {
    return value ? JsonValue<T>::write(*value) : OrderedJson(nullptr);
  }
};

template <class S>
class JsonRecord {
 public:
  // `name` is the record's name in reasons ("expected struct <name>").
  explicit JsonRecord(std::string name) : name_(std::move(name)) {}

  template <class T>
  JsonRecord& field(std::string_view name, T S::*member, JsonPresence presence = JsonPresence::kRequired,
                    JsonBounds bounds = {}) {
    return add(name, presence,
               [member, bounds](const Json& v, S& s) { return JsonValue<T>::read(v, bounds, s.*member); },
               [member](const S& s) { return JsonValue<T>::write(s.*member); });
  }

  // A member that is itself a record, or a list of records.
  template <class T>
  JsonRecord& record(std::string_view name, T S::*member, const JsonRecord<T>& inner,
                     JsonPresence presence = JsonPresence::kRequired) {
    return add(
        name, presence, [member, &inner](const Json& v, S& s) { return inner.read_into(v, s.*member); },
        [member, &inner](const S& s) { return inner.write(s.*member); }, true);
  }
  template <class T>
  JsonRecord& record_list(std::string_view name, std::vector<T> S::*member, const JsonRecord<T>& inner,
                          JsonPresence presence = JsonPresence::kRequired) {
    return add(
        name, presence,
        [member, &inner, name = std::string(name)](const Json& v, S& s) -> JsonReason {
          if (!v.is_array()) return json_record_detail::invalid_type(v, "a sequence") + " for field `" + name + "`";
          std::vector<T> items;
          for (const Json& item : v) {
            T value{};
            if (JsonReason r = inner.read_into(item, value)) return r;
            items.push_back(std::move(value));
          }
          s.*member = std::move(items);
          return std::nullopt;
        },
        [member, &inner](const S& s) {
          OrderedJson out = OrderedJson::array();
          for (const T& item : s.*member) out.push_back(inner.write(item));
          return out;
        },
        true);
  }

  // A field written from the record by `write` (an enumeration's name, a
  // derived value); records that are only ever written need no reader.
  JsonRecord& written(std::string_view name, std::function<OrderedJson(const S&)> write) {
    return add(name, JsonPresence::kOptional, {}, std::move(write));
  }

  // Also read an array of the values in declaration order.
  JsonRecord& array_form() {
    array_form_ = true;
    return *this;
  }
  // Skip members that are not declared instead of refusing them.
  JsonRecord& ignore_unknown() {
    ignore_unknown_ = true;
    return *this;
  }

  // Fields not given keep the values of `start` (a default-made S).
  std::expected<S, std::string> read(const Json& value, S start = S{}) const {
    if (JsonReason r = read_into(value, start)) return std::unexpected(std::move(*r));
    return start;
  }

  OrderedJson write(const S& value) const {
    OrderedJson out = OrderedJson::object();
    for (const Field& f : fields_) out[f.name] = f.write(value);
    return out;
  }

  JsonReason read_into(const Json& value, S& out) const {
    std::vector<const Json*> values(fields_.size(), nullptr);
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::size_t i = index_of(it.key());
        if (i == fields_.size()) {
          if (ignore_unknown_) continue;
          return unknown_field(it.key());
        }
        values[i] = &it.value();
      }
    } else if (value.is_array() && array_form_) {
      if (value.size() < required_prefix() || value.size() > fields_.size()) {
        return "invalid length " + std::to_string(value.size()) + ", expected struct " + name_ + " with " +
               std::to_string(fields_.size()) + " elements";
      }
      for (std::size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
    } else {
      return json_record_detail::invalid_type(value, "struct " + name_);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!values[i] && fields_[i].presence == JsonPresence::kRequired) {
        return "missing field `" + fields_[i].name + "`";
      }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!values[i] || !fields_[i].read) continue;
      // A nested record's reason already names its own field.
      if (JsonReason r = fields_[i].read(*values[i], out)) {
        return fields_[i].nested ? *r : *r + " for field `" + fields_[i].name + "`";
      }
    }
    return std::nullopt;
  }

 private:
  struct Field {
    std::string name;
    JsonPresence presence;
    std::function<JsonReason(const Json&, S&)> read;
    std::function<OrderedJson(const S&)> write;
    bool nested = false;
  };

  JsonRecord& add(std::string_view name, JsonPresence presence, std::function<JsonReason(const Json&, S&)> read,
                  std::function<OrderedJson(const S&)> write, bool nested = false) {
    fields_.push_back(Field{std::string(name), presence, std::move(read), std::move(write), nested});
    return *this;
  }

  std::size_t index_of(std::string_view name) const {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].name != name) ++i;
    return i;
  }

  // The array form must reach the last required field.
  std::size_t required_prefix() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].presence == JsonPresence::kRequired) n = i + 1;
    }
    return n;
  }

  std::string unknown_field(const std::string& key) const {
    std::string text = "unknown field `" + key + "`, expected one of ";
    for (std::size_t i = 0; i < fields_.size(); ++i) text += (i ? ", `" : "`") + fields_[i].name + "`";
    return text;
  }

  std::string name_;
  std::vector<Field> fields_;
  bool array_form_ = false;
  bool ignore_unknown_ = false;
};

}  // namespace qm
