#include "config_policy/member_checks.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace qm::core {

Result<std::chrono::milliseconds> parse_duration(std::string_view text) {
  std::chrono::milliseconds total{0};
  if (text.empty()) return fail(keys::kConfigInvalid, "empty duration");
  while (!text.empty()) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || value > 1'000'000'000) return fail(keys::kConfigInvalid, "bad duration");
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    auto unit_end = text.find_first_of("0123456789");
    std::string_view unit = text.substr(0, unit_end);
    text.remove_prefix(unit.size());
    if (unit == "ms") {
      total += std::chrono::milliseconds(value);
    } else if (unit == "s") {
      total += std::chrono::seconds(value);
    } else if (unit == "m") {
      total += std::chrono::minutes(value);
    } else if (unit == "h") {
      total += std::chrono::hours(value);
    } else {
      return fail(keys::kConfigInvalid, "bad duration unit");
    }
  }
  return total;
}

namespace members {

namespace {

bool is_string_list(const Json& value) {
  if (value.is_string()) return true;
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Status check_field(const Field& field, const Json& value, const std::string& where) {
  switch (field.kind) {
    case Kind::kString:
      if (!value.is_string()) return fail(keys::kConfigInvalid, where + ": expected a string");
      return {};
    case Kind::kBool:
      if (!value.is_boolean()) return fail(keys::kConfigInvalid, where + ": expected a boolean");
      return {};
    case Kind::kPort:
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 65535)
        return fail(keys::kConfigInvalid, where + ": expected a port number (0-65535)");
      return {};
    case Kind::kUint:
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail(keys::kConfigInvalid, where + ": expected a whole number");
      return {};
    case Kind::kStrings:
      if (!is_string_list(value)) return fail(keys::kConfigInvalid, where + ": expected a string or an array of strings");
      return {};
    case Kind::kDuration:
      if (!value.is_string()) return fail(keys::kConfigInvalid, where + ": expected a duration text");
      if (auto parsed = parse_duration(value.get<std::string>()); !parsed)
        return fail(keys::kConfigInvalid, where + ": bad duration " + in_quotes(value.get<std::string>()));
      return {};
    case Kind::kHeaders:
      if (!value.is_object()) return fail(keys::kConfigInvalid, where + ": expected an object of header values");
      for (const auto& [name, header] : value.items()) {
        if (!header.is_null() && !is_string_list(header))
          return fail(keys::kConfigInvalid, where + "." + name + ": expected a string or an array of strings");
      }
      return {};
    case Kind::kChoice: {
      if (!value.is_string()) return fail(keys::kConfigInvalid, where + ": expected a string");
      const auto& text = value.get_ref<const std::string&>();
      if (std::find(field.choices.begin(), field.choices.end(), text) == field.choices.end())
        return fail(keys::kConfigInvalid, where + ": unknown value " + in_quotes(text));
      return {};
    }
    case Kind::kCustom:
      return field.check(value, where);
  }
  return {};
}

namespace {

const Field* find_field(std::span<const Fields> groups, std::string_view name) {
  for (Fields group : groups) {
    for (const Field& field : group) {
      if (field.name == name) return &field;
    }
  }
  return nullptr;
}

}  // namespace

Status check_members(const Json& value, const std::string& where, std::span<const Fields> groups) {
  if (!value.is_object()) return fail(keys::kConfigInvalid, where + ": expected an object");
  for (const auto& [name, member] : value.items()) {
    const Field* field = find_field(groups, name);
    if (field == nullptr) return fail(keys::kConfigInvalid, where + "." + name + ": unknown field");
    if (member.is_null()) continue;
    RETURN_IF_ERROR(check_field(*field, member, where + "." + name));
  }
  return {};
}

const Json* set_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Status require(const Json& object, const std::string& where, std::string_view name) {
  const Json* value = set_member(object, name);
  bool empty = value == nullptr || (value->is_string() && value->get_ref<const std::string&>().empty()) ||
               (value->is_array() && value->empty());
  if (empty) return fail(keys::kConfigInvalid, where + "." + std::string(name) + ": missing");
  return {};
}

}  // namespace members

}  // namespace qm::core
