#pragma once

// A core hosted elsewhere that never ends: enough for a record that counts
// as CONNECTED with a core. Test-only.

#include <optional>
#include <string>

#include "connection/connection_record.h"

namespace qm::test {

class IdleHostedCore final : public HostedCore {
 public:
  Result<std::optional<std::string>> poll_exit() override { return std::optional<std::string>(); }
};

}  // namespace qm::test
