/*
 * Holds the longer paths of a strict JSON pull reader: string bodies with escapes, integers,
 * literals and the skipping of whole values. They share one position, `pos_`, and move it forward
 * while they check, so a failure can leave it in the middle of a token. Skipping looks at the next
 * byte and goes through objects and arrays with the same stepping calls a caller uses. Strings are
 * skipped by the code that decodes them, only without an output, so skipped text is checked as
 * strictly as text that is read.
 */
#include "traffic/json_cursor.h"

#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace qm::traffic {

char JsonCursor::peek_after_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : 0;
}

// After the opening quote. `out` null: check only.
bool JsonCursor::read_string_body(std::string* out) {
  while (true) {
    // The plain run up to the next quote, escape, control or non-ASCII byte
    // is appended in one piece.
    std::size_t start = pos_;
    skip_plain();
    if (out) out->append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return false;
    unsigned char b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return true;
    }
    if (b < 0x20) return false;
    // Decoded only to check it: the original bytes are copied, not encoded again.
    if (b >= 0x80) {
      std::optional<Utf8Char> c = decode_utf8(text_.substr(pos_));
      if (!c) return false;
      if (out) out->append(text_.data() + pos_, c->length);
      pos_ += c->length;
      continue;
    }
    // An escape.
    if (++pos_ >= text_.size()) return false;
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (plain != 0) {
      if (out) out->push_back(plain);
      continue;
    }
    // Moves on only after four valid digits, and checks first that four bytes are left.
    auto read_hex4 = [this](std::uint32_t& v) {
      if (pos_ + 4 > text_.size()) return false;
      v = 0;
      for (int i = 0; i < 4; ++i) {
        int h = hex_value(text_[pos_ + i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      pos_ += 4;
      return true;
    };
    std::uint32_t cp = 0;
    if (!read_hex4(cp)) return false;
    // A low surrogate without a high one before it.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
      pos_ += 2;
      if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      // Joins the pair: for D83D DE00, 0x3D << 10 is 0xF400 and the low part is 0x200, which gives
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, static_cast<char32_t>(cp));
  }
}

bool JsonCursor::read_u64(std::uint64_t& out) {
  char c = peek();
  if (c < '0' || c > '9') return false;
  std::uint64_t value = 0;
  std::size_t start = pos_;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
    // Tested before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still fits
    // and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos_;
  }
  // "0" passes, "07" does not.
  if (pos_ - start > 1 && text_[start] == '0') return false;  // a leading zero
  // Refuses 12.5 and 1e3 after their leading digits; `out` is written only on success.
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
  out = value;
  return true;
}

bool JsonCursor::read_bool(bool& out) {
  char c = peek();
  if (c == 't' && skip_literal("true")) {
    out = true;
    return true;
  }
  if (c == 'f' && skip_literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool JsonCursor::take_null() { return peek() == 'n' && skip_literal("null"); }

// Near the end substr gives a shorter piece, so a cut-off "tru" simply differs. What follows the
// word is left to the next step.
bool JsonCursor::skip_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

bool JsonCursor::skip_number() {
  std::size_t start = pos_;
  auto digits = [this] {
    std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  std::size_t int_start = pos_;
  std::size_t n = digits();
  // Counts the digits after the sign: "-0.5" passes, "-01" and a lone "-" fail.
  if (n == 0 || (n > 1 && text_[int_start] == '0')) return false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) return false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return false;
  }
  return pos_ > start;
}

// The recursion is bounded, as begin_object and begin_array fail past `max_depth_` containers.
bool JsonCursor::skip_value() {
  char c = peek();
  switch (c) {
    case '"':
      ++pos_;
      return read_string_body(nullptr);
    case '{': {
      if (!begin_object()) return false;
      std::string_view key;
      for (Step s; (s = next_member(key)) != Step::kEnd;) {
        if (s == Step::kError || !skip_value()) return false;
      }
      return true;
    }
    case '[': {
      if (!begin_array()) return false;
      for (Step s; (s = next_element()) != Step::kEnd;) {
        if (s == Step::kError || !skip_value()) return false;
      }
      return true;
    }
    case 't': return skip_literal("true");
    case 'f': return skip_literal("false");
    case 'n': return skip_literal("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
      return false;
  }
}

}  // namespace qm::traffic
