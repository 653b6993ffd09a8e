#pragma once

// The strict reader's rules for readers that take a document apart as the
// parser meets it (the library's SAX interface): the document tree they
// keep whole, built on an explicit stack, and the rules for the whole text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm {

// Builds one value as parse_json_strict does: repeated names refused (unless
// allowed) and nesting counted, before a container is opened, against
// `max_depth` from the document's root.
class JsonTreeBuilder {
 public:
  explicit JsonTreeBuilder(JsonLimits limits = {}) : limits_(limits) {}

  bool building() const { return !stack_.empty(); }
  // A value that is a scalar, or one inside the container being built.
  void put(Json&& value) { place(std::move(value)); }
  // Opens a container; `outer` containers of the document are open around
  // the value being built.
  bool open(Json&& container, std::size_t outer, std::string& error) {
    if (outer + stack_.size() >= limits_.max_depth) {
      error = "nesting deeper than " + std::to_string(limits_.max_depth);
      return false;
    }
    stack_.push_back(Frame{place(std::move(container)), {}});
    return true;
  }
  bool key(std::string& name, std::string& error) {
    Json& object = *stack_.back().value;
    if (!limits_.allow_duplicate_members && object.contains(name)) {
      error = "duplicate member \"" + name + "\"";
      return false;
    }
    stack_.back().key = std::move(name);
    return true;
  }
  void close() { stack_.pop_back(); }
  Json take() { return std::move(value_); }

 private:
  struct Frame {
    Json* value;
    std::string key;
  };

  Json* place(Json&& value) {
    if (stack_.empty()) {
      value_ = std::move(value);
      return &value_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(value));
      return &top.value->back();
    }
    Json& slot = (*top.value)[top.key];
    slot = std::move(value);
    return &slot;
  }

  JsonLimits limits_;
  Json value_;
  std::vector<Frame> stack_;
};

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
