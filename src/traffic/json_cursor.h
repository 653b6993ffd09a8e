#pragma once

// A strict JSON pull reader over one buffer, for the two controller answers
// read on a hot path: the "/connections" list (up to 8 MiB once a second)
// and the "/traffic" lines. The shared reader (base/json.h) builds a whole
// document first; these callers read straight into their records, which is
// what keeps a poll of 10,000 connections within a few milliseconds.
// It stays a reader of its own only for that, a measured fast path: the
// benchmark bench_traffic_parsing (bench/traffic_parsing.cpp) sets the shared
// reader's document beside it, and that alone costs about nine times the
// cursor's whole read of 10,000 connections and ten times its reading of the
// traffic lines. Every other reader builds its tree with the shared builder
// (base/json_tree.h), the LAN peers' records too, into a tree of their own
// (lan_base/json_tree.h) that keeps repeated names and the members' order.
//
// Grammar as RFC 8259: no comments, no trailing commas, strings must be
// valid UTF-8 without raw control characters, escapes are checked (lone
// surrogates refused). Unsigned integers are told apart from every other
// number by their text: digits only, no sign, fraction or exponent.
// Every method answers false on malformed input; the cursor is then of no
// further use. Nesting below `max_depth` containers fails too.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::traffic {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text, std::size_t max_depth = 128) : text_(text), max_depth_(max_depth) {}

  // The next byte after white space, or 0 at the end. Inline: it runs
  // before every token, and the core's answers carry no white space at all.
  char peek() {
    if (pos_ < text_.size() && !is_space(text_[pos_])) return text_[pos_];
    return peek_after_space();
  }
  // True at the end of the text only (a NUL byte is not an end).
  bool at_end() {
    peek();
    return pos_ >= text_.size();
  }

  // Consumes `c` after white space.
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Objects: begin_object(), then next_member(key) until it answers
  // kEnd; after each kMember the caller reads or skips the value. The name
  // views the text itself, or, when it holds escapes, the cursor's own copy
  // decoded (then `name_escaped()` is true); either way it stays valid only
  // until the next name is read.
  enum class Step { kMember, kEnd, kError };
  bool begin_object();
  Step next_member(std::string_view& key);
  bool name_escaped() const { return name_escaped_; }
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

  // Where the next byte is read. `resume_at` moves there after a value the
  // caller has checked itself (an array element it knows to be the same as
  // one read before), as if the cursor had read it.
  std::size_t position() const { return pos_; }
  // Where the plain bytes of `text` from `pos` on end (see plain_end).
  static std::size_t plain_run_end(std::string_view text, std::size_t pos) { return plain_end(text, pos); }
  void resume_at(std::size_t pos) { pos_ = pos; }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  char peek_after_space();
  // Where the plain bytes (not a quote, backslash, control or non-ASCII
  // byte) from `pos` on end. A free function of its arguments, so that the
  // compiler keeps the position in a register.
  static std::size_t plain_end(std::string_view text, std::size_t pos);
  void skip_plain() { pos_ = plain_end(text_, pos_); }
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
  bool name_escaped_ = false;
  std::string name_;  // the last member name, when it held escapes
};

// ---- The hot paths, inline: a poll of 10,000 connections calls them a
// few hundred thousand times.

// Sixteen bytes at a time where the machine has SSE2 (every x86-64 does):
// one signed comparison with 0x20 finds both the control bytes and the
// non-ASCII ones (negative as signed bytes), two more find the quote and
// the backslash. Elsewhere, and for the last bytes of the text, one byte at
// a time.
inline std::size_t JsonCursor::plain_end(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (pos + 16 <= text.size()) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                   _mm_cmplt_epi8(bytes, space));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
    pos += 16;
  }
#endif
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
    ++pos;
  }
  return pos;
}

inline bool JsonCursor::enter() {
  if (++depth_ > max_depth_) return false;
  first_ = true;
  return true;
}

inline bool JsonCursor::begin_object() { return consume('{') && enter(); }

inline bool JsonCursor::begin_array() { return consume('[') && enter(); }

inline JsonCursor::Step JsonCursor::next_member(std::string_view& key) {
  char c = peek();
  if (c == '}' && first_) {
    ++pos_;
    leave();
    first_ = false;
    return Step::kEnd;
  }
  if (!first_) {
    if (c == '}') {
      ++pos_;
      leave();
      return Step::kEnd;
    }
    if (c != ',') return Step::kError;
    ++pos_;
    c = peek();
  }
  if (c != '"') return Step::kError;
  // Names are nearly always plain: they are viewed in place, and only one
  // with an escape or a non-ASCII byte goes through the full string reader.
  std::size_t start = pos_ + 1;
  std::size_t end = plain_end(text_, start);
  if (end < text_.size() && text_[end] == '"') {
    pos_ = end + 1;
    key = std::string_view(text_.data() + start, end - start);
    name_escaped_ = false;
  } else {
    pos_ = start;
    name_.clear();
    if (!read_string_body(&name_)) return Step::kError;
    key = name_;
    name_escaped_ = true;
  }
  if (!consume(':')) return Step::kError;
  first_ = false;
  return Step::kMember;
}

inline JsonCursor::Step JsonCursor::next_element() {
  char c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    first_ = false;
    return Step::kEnd;
  }
  if (!first_) {
    if (c != ',') return Step::kError;
    ++pos_;
    if (peek() == ']') return Step::kError;  // a trailing comma
  }
  first_ = false;
  return Step::kMember;
}

inline bool JsonCursor::read_string(std::string& out) {
  if (peek() != '"') return false;
  std::size_t start = pos_ + 1;
  std::size_t end = plain_end(text_, start);
  out.assign(text_.data() + start, end - start);
  pos_ = end;
  if (end < text_.size() && text_[end] == '"') {
    ++pos_;
    return true;
  }
  return read_string_body(&out);  // goes on appending after the plain run
}

}  // namespace qm::traffic
