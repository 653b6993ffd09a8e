#include "base/json_record.h"

#include <algorithm>

namespace qm {

namespace json_record_detail {

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_type(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_json_type(found) + ", expected " + std::string(expected);
}

JsonReason read_unsigned(const Json& v, std::uint64_t type_max, std::string_view type_name, const JsonBounds& bounds,
                         std::uint64_t& out) {
  // An integer of the wrong sign or size is a wrong value; anything else,
  // fractions included, is a wrong type.
  if (!v.is_number_integer()) return invalid_type(v, type_name);
  // Values made in code rather than parsed may hold a non-negative signed
  // integer.
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return invalid_value(v, type_name);
  std::uint64_t n = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (n > type_max) return invalid_value(v, type_name);
  std::uint64_t max = std::min(bounds.max, type_max);
  if (n < bounds.min || n > max) {
    return invalid_value(v, "an integer from " + std::to_string(bounds.min) + " to " + std::to_string(max));
  }
  out = n;
  return std::nullopt;
}

JsonReason check_size(std::size_t size, const JsonBounds& bounds) {
  if (size >= bounds.min && size <= bounds.max) return std::nullopt;
  std::string expected = bounds.max == std::numeric_limits<std::uint64_t>::max()
                             ? "at least " + std::to_string(bounds.min)
                             : "from " + std::to_string(bounds.min) + " to " + std::to_string(bounds.max);
  return "invalid length " + std::to_string(size) + ", expected " + expected;
}

}  // namespace json_record_detail

}  // namespace qm
