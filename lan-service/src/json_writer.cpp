/*
 * Implements the writer's building blocks: raw() places commas and escapes names, and must be
 * given valid JSON as the value.
 */
#include "lan-service/json_writer.h"

#include "base/json.h"

namespace qm::lan {

std::string json_string(std::string_view text) { return dump_json(Json(std::string(text))); }

JsonObjectWriter& JsonObjectWriter::raw(std::string_view name, std::string_view json) {
  // Only the opening brace means no comma yet.
  if (out_.size() > 1) out_ += ',';
  out_ += json_string(name);
  out_ += ':';
  out_ += json;
  return *this;
}

JsonObjectWriter& JsonObjectWriter::opt_str(std::string_view name, const std::optional<std::string>& value,
                                            Absent absent) {
  if (value) return str(name, *value);
  // With kOmit nothing is appended, not even a comma.
  return absent == Absent::kNull ? raw(name, "null") : *this;
}

}  // namespace qm::lan
