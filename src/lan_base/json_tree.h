#pragma once

// A JSON document as peers wrote it: members in their order, repeated member
// names kept (a record reader decides whether a repeat refuses it), numbers
// with their exact kind. Read by the JSON library's event parser into the
// base tree builder (base/json_tree.h), as every tree of ours is: an explicit
// stack, so deep input costs heap, not call stack, and the depth limit
// (kMaxJsonDepth) checked before a container opens.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::lan {

struct JsonMember;

struct JsonNode {
  enum class Kind { kNull, kBool, kUnsigned, kNegative, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // kUnsigned
  std::int64_t negative_value = 0;   // kNegative
  double float_value = 0;            // kFloat
  std::string text;                  // kString; the number's own text for kFloat
  std::vector<JsonNode> items;       // kArray
  // kObject, in order. A member type of its own rather than a std::pair:
  // a pair of an incomplete type may not be named inside the type itself
  // (clang refuses the vector's destructor).
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string first;
  JsonNode second;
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
