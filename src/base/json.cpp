#include "base/json.h"

#include <vector>

#include <fmt/format.h>

#include "base/json_tree.h"
#include "base/message_keys.h"

namespace qm {
namespace {

// Builds the document on an explicit stack, so nesting depth costs heap, not
// call stack, and the depth limit is checked before a container is opened.
class StrictSax final : public StrictSaxReader {
 public:
  explicit StrictSax(JsonLimits limits) : max_values_(limits.max_values), tree_(limits) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return counted() && tree_.open(Json::object(), 0, error); }
  bool start_array(std::size_t) override { return counted() && tree_.open(Json::array(), 0, error); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override { return tree_.key(k, error); }

  Json take() { return tree_.take(); }

 private:
  bool put(Json&& v) {
    if (!counted()) return false;
    tree_.put(std::move(v));
    return true;
  }

  // Counts one more value against the limit, refusing it past the limit.
  bool counted() {
    if (max_values_ == 0 || ++values_ <= max_values_) return true;
    return refuse(std::string(kTooManyValues) + " " + std::to_string(max_values_));
  }

  bool close() {
    tree_.close();
    return true;
  }

  std::size_t max_values_;
  std::size_t values_ = 0;
  JsonTreeBuilder tree_;
};

// A forward-only walk over the members of one object, for find_id_member.
// Values other than the id are skipped by counting brackets outside strings.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view text) : text_(text) {}

  std::optional<std::string_view> id() {
    skip_space();
    if (!take('{')) return std::nullopt;
    std::optional<std::string_view> found;
    skip_space();
    if (take('}')) return std::nullopt;
    for (;;) {
      skip_space();
      std::optional<std::string_view> key = string_token();
      skip_space();
      if (!key || !take(':')) return found;
      skip_space();
      if (names_id(*key)) {
        if (found) return std::nullopt;  // which of the two would be "as sent"?
        std::size_t start = pos_;
        if (!id_token()) return std::nullopt;
        found = text_.substr(start, pos_ - start);
      } else if (!skip_value()) {
        return found;
      }
      skip_space();
      if (take(',')) continue;
      return found;  // '}', or text that cannot be followed any further
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool take(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // A string token with its quotes, escapes left as they are; checked only
  // for its end.
  std::optional<std::string_view> string_token() {
    std::size_t start = pos_;
    if (!take('"')) return std::nullopt;
    while (!at_end()) {
      char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return text_.substr(start, pos_ - start);
      }
    }
    return std::nullopt;
  }

  static bool names_id(std::string_view key) {
    if (key == "\"id\"") return true;
    if (key.find('\\') == std::string_view::npos) return false;
    // Escapes that spell "id" (\u0069d) name it for the reader as well.
    Result<Json> decoded = parse_json_strict(key);
    return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == "id";
  }

  // A number by JSON's grammar, or a string that is valid JSON text.
  bool id_token() {
    if (!at_end() && peek() == '"') {
      std::optional<std::string_view> token = string_token();
      return token && parse_json_strict(*token).has_value();
    }
    auto digits = [this] {
      std::size_t start = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - start;
    };
    take('-');
    if (take('0')) {
      // no further digits before a fraction or exponent
    } else if (digits() == 0) {
      return false;
    }
    if (take('.') && digits() == 0) return false;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!take('+')) take('-');
      if (digits() == 0) return false;
    }
    return at_end() || peek() == ',' || peek() == '}' || peek() == ' ' || peek() == '\t' || peek() == '\n' ||
           peek() == '\r';
  }

  // Any value: a string, a bracketed container (strings inside skipped), or
  // a bare word up to the next separator.
  bool skip_value() {
    if (at_end()) return false;
    if (peek() == '"') return string_token().has_value();
    if (peek() == '{' || peek() == '[') {
      std::size_t depth = 0;
      while (!at_end()) {
        char c = peek();
        if (c == '"') {
          if (!string_token()) return false;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    std::size_t start = pos_;
    while (!at_end() && peek() != ',' && peek() != '}' && peek() != ']') ++pos_;
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> find_id_member(std::string_view text) { return MemberScanner(text).id(); }

Result<Json> parse_json_strict(std::string_view text, JsonLimits limits) {
  StrictSax sax(limits);
  if (std::optional<std::string> why = sax_parse_strict(text, sax)) return fail(keys::kJsonInvalid, *why);
  return sax.take();
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string OutgoingJson::dump() const {
  if (const Json* plain = std::get_if<Json>(&value_)) return dump_json(*plain);
  if (const OrderedJson* ordered = std::get_if<OrderedJson>(&value_)) return dump_json(*ordered);
  return std::get<JsonText>(value_).text;
}

void OutgoingJson::append_to(std::string& out) const {
  if (const JsonText* written = std::get_if<JsonText>(&value_)) {
    out += written->text;
    return;
  }
  out += dump();
}

Json OutgoingJson::json() const {
  if (const Json* plain = std::get_if<Json>(&value_)) return *plain;
  if (const JsonText* written = std::get_if<JsonText>(&value_)) {
    // Our own text; a fault in it is a fault of whoever wrote it, so it is
    // read leniently about repeated names and never thrown on.
    Result<Json> read = parse_json_strict(written->text, JsonLimits{.max_depth = 1024, .allow_duplicate_members = true});
    return read ? std::move(*read) : Json();
  }
  return Json(std::get<OrderedJson>(value_));
}

void append_json_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += dump_json(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string describe_json_type(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", dump_json(v));
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", dump_json(v));
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: return "nothing";
  }
  return "value";
}

}  // namespace qm
