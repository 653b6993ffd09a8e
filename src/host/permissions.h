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

// The windows a command is granted to, declared where the command is
// registered (command_table.h). kRefused: the name is defined, but every
// window's call of it is refused.
struct Windows {
  std::uint8_t bits = kNoWindow;
};
inline constexpr Windows kMainOnly{kMainWindow};
inline constexpr Windows kMainAndSpeed{kMainWindow | kSpeedWindow};
inline constexpr Windows kRefused{kNoWindow};

class PermissionTable {
 public:
  // The table keeps a sorted copy of `entries` with its own copy of every
  // key, so the entries may point at text that goes before the table.
  explicit PermissionTable(std::span<const PermissionEntry> entries);
  // The entries point into the table's own keys: never copied.
  PermissionTable(const PermissionTable&) = delete;
  PermissionTable& operator=(const PermissionTable&) = delete;

  // Ok when a grant covers `key` for the window labelled `window`.
  Status check(std::string_view key, std::string_view window) const;

  // Every key, in ascending order, with its grants.
  std::span<const PermissionEntry> entries() const { return sorted_; }

 private:
  std::vector<std::string> keys_;
  std::vector<PermissionEntry> sorted_;
};

// The most characters of a command name an answer echoes.
inline constexpr std::size_t kEchoedNameLimit = 64;

// "Command NAME not allowed by ACL", the name cut short and escaped
// (base/strings.h excerpt).
std::string not_allowed_text(std::string_view key);

// The label bit of a window, kNoWindow for any other label.
std::uint8_t window_bit(std::string_view label);

}  // namespace qm::host
