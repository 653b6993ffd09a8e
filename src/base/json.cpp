#include "base/json.h"

#include <vector>

#include <fmt/format.h>

#include "base/message_keys.h"

namespace qm {
namespace {

// Builds the document on an explicit stack, so nesting depth costs heap, not
// call stack, and the depth limit is checked before a container is opened.
class StrictSax final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(JsonLimits limits) : limits_(limits) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Json& object = *stack_.back().value;
    if (!limits_.allow_duplicate_members && object.contains(k)) {
      return refuse("duplicate member \"" + k + "\"");
    }
    stack_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::string key;
  };

  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    Json& slot = (*top.value)[top.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= limits_.max_depth) {
      return refuse(fmt::format("nesting deeper than {}", limits_.max_depth));
    }
    stack_.push_back(Frame{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonLimits limits_;
  Json root_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text, JsonLimits limits) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(keys::kJsonInvalid, "byte-order mark before the JSON text");
  }
  StrictSax sax(limits);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(keys::kJsonInvalid, ex.what());
  }
  if (!ok) return fail(keys::kJsonInvalid, sax.error().empty() ? "invalid JSON" : sax.error());
  return sax.take();
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string OutgoingJson::dump() const {
  return std::visit([](const auto& value) { return dump_json(value); }, value_);
}

Json OutgoingJson::json() const {
  if (const Json* plain = std::get_if<Json>(&value_)) return *plain;
  return Json(std::get<OrderedJson>(value_));
}

std::string json_error_text(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace qm
