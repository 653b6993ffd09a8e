#pragma once

// Pieces the Linux implementations of the platform share.

#include <spawn.h>

#include <string>
#include <vector>

namespace qm::platform {

// "<system message> (os error <errno>)": the text every failure of the
// system carries here.
std::string os_error_text(int error);

// The null-terminated argv or envp form of `items`; valid while `items` is
// alive and unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& items);

// The file actions and attributes of one posix_spawn, freed on every path.
class SpawnSetup {
 public:
  SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // The signal state a fresh program expects: nothing blocked and every
  // disposition at its default (this process ignores SIGPIPE; a program it
  // starts must not). `extra_flags` are the POSIX_SPAWN_* flags of
  // attributes the caller sets itself. 0, or the error of the first failing
  // step.
  int reset_signals(short extra_flags = 0);

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace qm::platform
