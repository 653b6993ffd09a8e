#pragma once

// The strict reader's rules for readers that take a document apart as the
// parser meets it (the library's SAX interface): the document tree they
// keep whole, built on an explicit stack, and the rules for the whole text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qm {

// Builds one value as parse_json_strict does: repeated names refused (unless
// allowed) and nesting counted, before a container is opened, against
// `max_depth` from the document's root. Values go into the innermost open
// container, kept on an explicit stack, so deep input costs heap, not call
// stack. Pointers into the tree stay valid: a container only grows while it
// is the innermost open one, and nothing points into its children then.
//
// `Tree` says how values go into one kind of tree: the project's Json
// (JsonTreeTraits below), or a reader's own when it must see what Json
// drops (the LAN peers' records keep member order, repeated names and a
// number's text). It has a type `Node` and
//   static bool is_array(const Node&);
//   static Node& append(Node& array, Node&& value);
//   static Node& add_member(Node& object, std::string&& name, Node&& value);
//   static bool has_member(const Node& object, const std::string& name);
template <class Tree>
class BasicJsonTreeBuilder {
 public:
  using Node = typename Tree::Node;

  explicit BasicJsonTreeBuilder(JsonLimits limits = {}) : limits_(limits) {}

  bool building() const { return !stack_.empty(); }
  // A value that is a scalar, or one inside the container being built.
  void put(Node&& value) { place(std::move(value)); }
  // Opens a container; `outer` containers of the document are open around
  // the value being built.
  bool open(Node&& container, std::size_t outer, std::string& error) {
    if (outer + stack_.size() >= limits_.max_depth) {
      error = "nesting deeper than " + std::to_string(limits_.max_depth);
      return false;
    }
    stack_.push_back(Frame{place(std::move(container)), {}});
    return true;
  }
  bool key(std::string& name, std::string& error) {
    Node& object = *stack_.back().value;
    if (!limits_.allow_duplicate_members && Tree::has_member(object, name)) {
      error = "duplicate member \"" + name + "\"";
      return false;
    }
    stack_.back().key = std::move(name);
    return true;
  }
  void close() { stack_.pop_back(); }
  Node take() { return std::move(value_); }

 private:
  struct Frame {
    Node* value;
    std::string key;
  };

  Node* place(Node&& value) {
    if (stack_.empty()) {
      value_ = std::move(value);
      return &value_;
    }
    Frame& top = stack_.back();
    if (Tree::is_array(*top.value)) return &Tree::append(*top.value, std::move(value));
    return &Tree::add_member(*top.value, std::move(top.key), std::move(value));
  }

  JsonLimits limits_;
  Node value_{};
  std::vector<Frame> stack_;
};

// The project's Json: a repeated name, where allowed, keeps the later value.
struct JsonTreeTraits {
  using Node = Json;
  static bool is_array(const Json& value) { return value.is_array(); }
  static Json& append(Json& array, Json&& value) {
    array.push_back(std::move(value));
    return array.back();
  }
  static Json& add_member(Json& object, std::string&& name, Json&& value) {
    Json& slot = object[name];
    slot = std::move(value);
    return slot;
  }
  static bool has_member(const Json& object, const std::string& name) { return object.contains(name); }
};

using JsonTreeBuilder = BasicJsonTreeBuilder<JsonTreeTraits>;

// The part every strict SAX reader shares: the reason it stopped, the
// parser's own reason kept when the reader gave none.
class StrictSaxReader : public nlohmann::json_sax<Json> {
 public:
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

  std::string error;

 protected:
  bool refuse(std::string why) {
    error = std::move(why);
    return false;
  }
};

// Runs `reader` over `text` with the strict reader's rules for the whole
// text (no byte-order mark, nothing after the value). The reason it failed,
// from the reader's `error` when it set one, or nothing.
template <class Reader>
std::optional<std::string> sax_parse_strict(std::string_view text, Reader& reader) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return "byte-order mark before the JSON text";
  }
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  if (ok) return std::nullopt;
  return reader.error.empty() ? std::string("invalid JSON") : reader.error;
}

}  // namespace qm
