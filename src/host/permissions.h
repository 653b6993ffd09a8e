#pragma once

// The permission table: which window may call which command. It is fixed at
// build time and checked for every call before anything else runs; a call
// that no grant covers is refused with "Command <key> not allowed by ACL".
//
// Keys are application command names ("connect") or framework commands in
// the form "plugin:<group>|<command>" ("plugin:window|show").

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::host {

enum WindowGrant : std::uint8_t {
  kNoWindow = 0,
  kMainWindow = 1 << 0,
  kSpeedWindow = 1 << 1,
};

struct PermissionEntry {
  std::string_view key;
  std::uint8_t windows;  // WindowGrant bits
};

class PermissionTable {
 public:
  // The table keeps a sorted copy of `entries`; the keys are views, so the
  // text they point at must outlive the table.
  explicit PermissionTable(std::span<const PermissionEntry> entries);

  // Ok when a grant covers `key` for the window labelled `window`.
  Status check(std::string_view key, std::string_view window) const;

  // Every key, in ascending order, with its grants.
  std::span<const PermissionEntry> entries() const { return sorted_; }

 private:
  std::vector<PermissionEntry> sorted_;
};

std::string not_allowed_text(std::string_view key);

// The label bit of a window, kNoWindow for any other label.
std::uint8_t window_bit(std::string_view label);

}  // namespace qm::host
