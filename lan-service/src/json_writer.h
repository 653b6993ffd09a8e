#pragma once

// Compact JSON objects written member by member in the caller's order: the
// records for peers (an absent optional member left out) and for the front
// end (every member written, absent ones as null) both need a fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::lan {

// A JSON string literal of `text` (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

class JsonObjectWriter {
 public:
  enum class Absent { kOmit, kNull };

  JsonObjectWriter& raw(std::string_view name, std::string_view json);
  JsonObjectWriter& str(std::string_view name, std::string_view value) { return raw(name, json_string(value)); }
  JsonObjectWriter& num(std::string_view name, std::uint64_t value) { return raw(name, std::to_string(value)); }
  JsonObjectWriter& boolean(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  JsonObjectWriter& opt_str(std::string_view name, const std::optional<std::string>& value, Absent absent);
  // The object; the writer is spent afterwards.
  std::string done() { return std::move(out_) + "}"; }

 private:
  std::string out_ = "{";
};

}  // namespace qm::lan
