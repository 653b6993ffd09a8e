#include "host/args.h"

#include <fmt/format.h>

namespace qm::host {

std::string missing_key_text(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::string state_not_managed_text(std::string_view cmd, std::string_view field) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     field, cmd);
}

}  // namespace qm::host
