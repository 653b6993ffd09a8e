#pragma once

// A strict JSON pull reader over one buffer, for the two controller answers
// read on a hot path: the "/connections" list (up to 8 MiB once a second)
// and the "/traffic" lines. The shared reader (base/json.h) builds a whole
// document first; these callers read straight into their records, which is
// what keeps a poll of 10,000 connections within a few milliseconds.
//
// Grammar as RFC 8259: no comments, no trailing commas, strings must be
// valid UTF-8 without raw control characters, escapes are checked (lone
// surrogates refused). Unsigned integers are told apart from every other
// number by their text: digits only, no sign, fraction or exponent.
// Every method answers false on malformed input; the cursor is then of no
// further use. Nesting below `max_depth` containers fails too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::traffic {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, std::size_t max_depth = 128) : text_(text), max_depth_(max_depth) {}

  // The next byte after white space, or 0 at the end.
  char peek();
  bool at_end() { return peek() == 0; }

  // Consumes `c` after white space.
  bool consume(char c);

  // Objects: begin_object(), then next_member(key) until it answers
  // kEnd; after each kMember the caller reads or skips the value.
  enum class Step { kMember, kEnd, kError };
  bool begin_object();
  Step next_member(std::string& key);
  // Arrays: begin_array(), then next_element() until kEnd; after each
  // kMember the caller reads or skips the element.
  bool begin_array();
  Step next_element();

  bool read_string(std::string& out);
  // Digits only, 0 to 18446744073709551615.
  bool read_u64(std::uint64_t& out);
  bool read_bool(bool& out);
  // Consumes `null` when it is next; false (and nothing consumed) otherwise.
  bool take_null();
  // Checks and skips any one value.
  bool skip_value();

 private:
  bool read_string_body(std::string* out);
  bool skip_number();
  bool skip_literal(std::string_view word);
  bool enter();
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool first_ = true;  // inside the container just begun, before its first item
};

}  // namespace qm::traffic
