#pragma once

// A JSON document as peers wrote it: members in their order, repeated member
// names kept (a record reader decides whether a repeat refuses it), numbers
// with their exact kind. Built by the project's JSON library's event parser
// on an explicit stack, so deep input costs heap, not call stack, and the
// depth limit is checked before a container opens.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::lan {

struct JsonNode {
  enum class Kind { kNull, kBool, kUnsigned, kNegative, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // kUnsigned
  std::int64_t negative_value = 0;   // kNegative
  double float_value = 0;            // kFloat
  std::string text;                  // kString; the number's own text for kFloat
  std::vector<JsonNode> items;       // kArray
  std::vector<std::pair<std::string, JsonNode>> members;  // kObject, in order
};

enum class Trailing {
  kIgnore,  // a request body: reading stops after the value
  kRefuse,  // a reply or a datagram: only white space may follow
};

struct JsonParse {
  bool ok = false;
  JsonNode value;
  std::string error;  // the reason when !ok, e.g. "recursion limit exceeded"
  bool trailing = false;  // the value was complete but something followed it
};

inline constexpr std::size_t kMaxJsonDepth = 128;

JsonParse parse_json_tree(std::string_view text, Trailing trailing);

}  // namespace qm::lan
