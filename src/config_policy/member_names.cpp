#include "config_policy/member_names.h"

#include <set>

#include "base/message_keys.h"

namespace qm {

namespace {

// UTF-8 of KELVIN SIGN and LATIN SMALL LETTER LONG S.
constexpr std::string_view kKelvin = "\xE2\x84\xAA";
constexpr std::string_view kLongS = "\xC5\xBF";

}  // namespace

std::string fold_member_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
    } else if (name.substr(i).starts_with(kKelvin)) {
      out.push_back('k');
      i += kKelvin.size();
    } else if (name.substr(i).starts_with(kLongS)) {
      out.push_back('s');
      i += kLongS.size();
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

bool holds_map_entries(std::string_view folded) { return folded == "headers" || folded == "predefined"; }

const Json* find_member(const Json& object, std::string_view folded) {
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(folded); exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (fold_member_name(name) == folded) return &value;
  }
  return nullptr;
}

void erase_member(Json& object, std::string_view folded) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (fold_member_name(it.key()) == folded) {
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

Status fold_member_names(Json& document) {
  if (document.is_array()) {
    for (Json& element : document) RETURN_IF_ERROR(fold_member_names(element));
    return {};
  }
  if (!document.is_object()) return {};
  bool renames = false;
  std::set<std::string> seen;
  for (auto&& [name, member] : document.items()) {
    std::string folded = fold_member_name(name);
    if (!seen.insert(folded).second) {
      return fail_with(keys::kConfigAmbiguousMember, {{"option", Json(folded)}},
                       "two members fold to \"" + folded + "\"");
    }
    renames = renames || folded != name;
    if (!holds_map_entries(folded)) RETURN_IF_ERROR(fold_member_names(member));
  }
  if (!renames) return {};
  Json folded_object = Json::object();
  for (auto&& [name, member] : document.items()) folded_object[fold_member_name(name)] = std::move(member);
  document = std::move(folded_object);
  return {};
}

}  // namespace qm
