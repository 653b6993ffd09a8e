#pragma once

// One running instance per user and data folder. The first start claims a
// lock file and a Unix socket in a private directory (0700, owned by the
// user, not a symbolic link); a later start finds the lock held and hands
// its message to the running instance over the socket. Both sides check the
// peer's user id, so another user can neither receive nor inject messages.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace qm::platform {

inline constexpr std::size_t kMaxInstanceMessage = 256 * 1024;

class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
  // Calls `on_message` on the server's own thread for each message.
  virtual void start(std::function<void(std::string message)> on_message) = 0;
  // Stops accepting and joins the thread. Idempotent.
  virtual void stop() = 0;
};

// Null when another instance holds the claim. `dir` is created 0700 when
// missing and refused when it is not a private directory of this user.
Result<std::unique_ptr<InstanceServer>> claim_instance(const std::filesystem::path& dir, const std::string& name);

// Delivers `message` to the instance that holds the claim, waiting for its
// acknowledgement at most `timeout`.
Status send_to_instance(const std::filesystem::path& dir, const std::string& name, const std::string& message,
                        std::chrono::milliseconds timeout);

// Makes `dir` (and missing parents) and checks it is a real directory owned
// by this user with mode 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace qm::platform
