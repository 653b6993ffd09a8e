/*
 * Parses JSON text into a tree of JsonNode values through nlohmann's SAX interface, without
 * building an nlohmann document. The parser calls TreeSax once per token, and each value lands in
 * the root, the innermost open array or the member its key has just added. A callback that returns
 * false ends the parse, which is how the depth limit takes effect.
 */
#include "lan_service/json_tree.h"

#include <nlohmann/json.hpp>

namespace qm::lan {
namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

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
    n.negative_value = v;
    // Casting -5 would wrap to a huge number, so negative nodes hold 0 here.
    n.unsigned_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kUnsigned;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& raw) override {
    JsonNode n;
    n.kind = JsonNode::Kind::kFloat;
    n.float_value = v;
    // The token's text is kept beside the double: 1.10 and 1.1 give the same double but different
    // text.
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
    // The null node holds the place until the value arrives and place() overwrites it. A repeated
    // key adds a second member, since nothing looks for an earlier one.
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at ..." without the tag.
      std::size_t tag = what.find("] ");
      error_ = tag == std::string::npos ? what : what.substr(tag + 2);
    }
    return false;
  }

  JsonNode take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Returns where the value now sits, so that open() can stack the container inside the tree. For
  // an object, key() must have added a member first; the parser's call order ensures it.
  JsonNode* place(JsonNode&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonNode& top = *stack_.back();
    if (top.kind == JsonNode::Kind::kArray) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    top.members.back().second = std::move(v);
    return &top.members.back().second;
  }

  bool put(JsonNode&& v) {
    place(std::move(v));
    return true;
  }

  bool open(JsonNode::Kind kind) {
    // Checked before the push: with kMaxJsonDepth containers open another is refused, but plain
    // values still go in.
    if (stack_.size() >= kMaxJsonDepth) return refuse("recursion limit exceeded");
    JsonNode n;
    n.kind = kind;
    stack_.push_back(place(std::move(n)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonNode root_;
  // Open containers, outermost first, pointing into root_; empty again once the outermost one
  // closes.
  std::vector<JsonNode*> stack_;
  std::string error_;
};

}  // namespace

JsonParse parse_json_tree(std::string_view text, Trailing trailing) {
  JsonParse out;
  TreeSax sax;
  // Pointers into the tree stay valid: a container only grows while it is
  // the innermost open one, and nothing points into its children then.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  if (!ok) {
    out.error = sax.error().empty() ? "invalid JSON" : sax.error();
    return out;
  }
  if (trailing == Trailing::kRefuse) {
    // A second, strict pass tells a complete value with something after it.
    TreeSax check;
    // The first pass accepted the leading value, so a failure here comes from what follows it: "{}
    // x" passes above and fails here, while trailing spaces pass both.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, true)) {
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
