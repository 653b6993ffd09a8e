#include "platform/posix_util.h"

#include <signal.h>

#include <cstring>

#include <fmt/format.h>

namespace qm::platform {

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attr_);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

int SpawnSetup::reset_signals(short extra_flags) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setsigmask(&attr_, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
  short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
  return rc;
}

}  // namespace qm::platform
