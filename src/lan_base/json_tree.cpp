/*
 * Parses JSON text into a JsonNode tree. The nlohmann parser calls TreeSax for each value, key and
 * bracket; the handlers make nodes and pass them to the base builder, which places them through
 * PeerTree. A handler that returns false stops the parse, and its reason stays in error_ for
 * parse_json_tree to pick up. A TreeSax serves one parse, since nothing resets its tree or error.
 */
#include "lan_base/json_tree.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_tree.h"

namespace qm::lan {
namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

// How the base tree builder puts values into a peer's document: every
// member kept in order, a repeated name as a member of its own.
struct PeerTree {
  using Node = JsonNode;
  static bool is_array(const JsonNode& value) { return value.kind == JsonNode::Kind::kArray; }
  // Returns the stored node, not the argument, so a container can be filled in place. The
  // reference holds until another append to the same array, which may move its items.
  static JsonNode& append(JsonNode& array, JsonNode&& value) {
    array.items.push_back(std::move(value));
    return array.items.back();
  }
  static JsonNode& add_member(JsonNode& object, std::string&& name, JsonNode&& value) {
    object.members.push_back(JsonMember{std::move(name), std::move(value)});
    return object.members.back().second;
  }
  static bool has_member(const JsonNode& object, const std::string& name) {
    return std::ranges::any_of(object.members, [&](const JsonMember& m) { return m.first == name; });
  }
};

class TreeSax final : public Sax {
 public:
  bool null() override { return put(JsonNode{}); }
  bool boolean(bool v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kBool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    JsonNode n;
    // The parser only hands signed values here when they are negative.
    n.kind = v < 0 ? JsonNode::Kind::kNegative : JsonNode::Kind::kUnsigned;
    // The kind tells which field counts: -5 gives kNegative with negative_value -5 and
    // unsigned_value 0.
    n.negative_value = v;
    n.unsigned_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kUnsigned;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  // Keeps the number's spelling beside the double, so 1.10 stays "1.10". Integers too large for 64
  // bits also arrive here, and their digits survive in the text.
  bool number_float(number_float_t v, const string_t& raw) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kFloat;
    n.float_value = v;
    n.text = raw;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kString;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::kObject); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::kArray); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    std::string unused;
    return tree_.key(k, unused);  // repeated names are allowed: never refused
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps the first reason recorded.
    if (error_.empty()) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at ..." without the tag.
      std::size_t tag = what.find("] ");
      error_ = tag == std::string::npos ? what : what.substr(tag + 2);
    }
    return false;
  }

  JsonNode take() { return tree_.take(); }
  const std::string& error() const { return error_; }

 private:
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool put(JsonNode&& v) {
    tree_.put(std::move(v));
    return true;
  }

  bool open(JsonNode::Kind kind) {
    JsonNode n;
    n.kind = kind;
    std::string unused;
    // The builder refuses only for the depth, in the words peers know.
    if (!tree_.open(std::move(n), 0, unused)) return refuse("recursion limit exceeded");
    return true;
  }

  bool close() {
    tree_.close();
    return true;
  }

  BasicJsonTreeBuilder<PeerTree> tree_{JsonLimits{kMaxJsonDepth, true}};
  std::string error_;
};

}  // namespace

JsonParse parse_json_tree(std::string_view text, Trailing trailing) {
  JsonParse out;
  TreeSax sax;
  // The last argument turns strict mode off, so parsing ends with the first complete value:
  // {"a":1} x passes here.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  if (!ok) {
    out.error = sax.error().empty() ? "invalid JSON" : sax.error();
    return out;
  }
  if (trailing == Trailing::kRefuse) {
    // A second, strict pass tells a complete value with something after it.
    TreeSax check;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, true)) {
      // The first pass accepted the same text up to the end of the value, so what fails here is
      // what follows it. The parsed tree is not handed out: ok stays false and value stays null.
      out.error = "trailing characters";
      out.trailing = true;
      return out;
    }
  }
  out.ok = true;
  out.value = sax.take();
  return out;
}

}  // namespace qm::lan
