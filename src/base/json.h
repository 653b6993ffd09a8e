#pragma once

// Strict JSON for everything that comes from disk or a peer: a depth limit
// (deep input never reaches a recursive walk), no byte-order mark, nothing
// after the value, and optionally no repeated member names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qm {

// Objects keep their members in ascending byte order of the names.
using Json = nlohmann::json;

// Objects keep their members in the order they were added: for answers and
// event payloads whose member order is part of their contract.
using OrderedJson = nlohmann::ordered_json;

// A value already written as compact JSON text, by the rules dump_json
// follows: an answer put together from prepared pieces (ten thousand
// connection rows) goes out as it is instead of being rebuilt as a tree.
// Whoever makes one vouches that the text is one well-formed JSON value.
struct JsonText {
  std::string text;
};

// A value on its way out (a command's answer, an event's payload): either
// kind of tree or a written text, sent as it is, without a copy into
// another kind.
class OutgoingJson {
 public:
  // From a Json, or anything a Json is made from (null, texts, numbers).
  template <class T>
    requires(std::is_constructible_v<Json, T &&> && !std::is_same_v<std::remove_cvref_t<T>, OrderedJson> &&
             !std::is_same_v<std::remove_cvref_t<T>, OutgoingJson> &&
             !std::is_same_v<std::remove_cvref_t<T>, JsonText>)
  OutgoingJson(T&& value) : value_(std::in_place_type<Json>, std::forward<T>(value)) {}
  OutgoingJson(OrderedJson value) : value_(std::move(value)) {}
  OutgoingJson(JsonText value) : value_(std::move(value)) {}

  // The compact text, as dump_json writes it.
  std::string dump() const;
  // The same text appended to `out`: a written text is copied once only.
  void append_to(std::string& out) const;
  // The value as a Json (the member order of an OrderedJson or a text is
  // lost).
  Json json() const;

 private:
  std::variant<Json, OrderedJson, JsonText> value_;
};

struct JsonLimits {
  std::size_t max_depth = 128;
  bool allow_duplicate_members = false;
  // At most this many values (scalars, arrays and objects, the document
  // itself included) are read; 0: no limit. What a tree costs is per value,
  // not per byte of text: "[0,0,...]" takes some 16 bytes for every 2.
  std::size_t max_values = 0;
};

// Parses `text` as one JSON value. Errors carry the key "native.jsonInvalid"
// and a detail "<reason> at line L column C"; past `max_values` the detail
// begins with kTooManyValues.
Result<Json> parse_json_strict(std::string_view text, JsonLimits limits = {});
inline constexpr std::string_view kTooManyValues = "more values than";

// The member "id" of a top-level object, as its JSON text (a number or a
// string token exactly as written), for answering a request whose other
// members may be anything: they are skipped, not read, so deep nesting,
// bad escapes or repeated names there do not hide the id. Nothing when the
// text is no object, or "id" is missing, given twice (as far as the text
// can be followed) or not a well-formed number or string.
std::optional<std::string_view> find_id_member(std::string_view text);

// Compact text with the writer's usual escaping; invalid UTF-8 in strings is
// replaced rather than thrown on.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

// How a strict reader names a value it refused, in the texts the front end
// already knows from the desktop framework: "integer `5`", "string \"a\"",
// "map", "sequence", ...
std::string describe_json_type(const Json& value);

// Appends `text` as a JSON string, exactly as dump_json writes it: plain
// printable ASCII is copied as it is, anything else goes through the
// writer's own escaping (invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm
