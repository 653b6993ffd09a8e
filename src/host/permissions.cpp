#include "host/permissions.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace qm::host {

PermissionTable::PermissionTable(std::span<const PermissionEntry> entries) {
  // Every key is copied before any view of it is taken: the vector never
  // grows after that, so the views stay valid.
  keys_.reserve(entries.size());
  for (const PermissionEntry& e : entries) keys_.emplace_back(e.key);
  sorted_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) sorted_.push_back({keys_[i], entries[i].windows});
  std::sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
}

std::uint8_t window_bit(std::string_view label) {
  if (label == "main") return kMainWindow;
  if (label == "speed") return kSpeedWindow;
  return kNoWindow;
}

Status PermissionTable::check(std::string_view key, std::string_view window) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                             [](const PermissionEntry& e, std::string_view k) { return e.key < k; });
  std::uint8_t bit = window_bit(window);
  if (it == sorted_.end() || it->key != key || bit == kNoWindow || (it->windows & bit) == 0) {
    return fail(not_allowed_text(key));
  }
  return {};
}

// The name is cut short and escaped: a page may send any bytes as a name,
// and none of them comes back whole.
std::string not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", excerpt(key, kEchoedNameLimit));
}

}  // namespace qm::host
