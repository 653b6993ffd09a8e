#include "platform/client_swap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/messages.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

int exchange(const fs::path& a, const fs::path& b) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

// Makes the exchange durable before anything else is removed.
void sync_parent(const fs::path& dir) {
  int fd = ::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Drops `dir` with everything in it; failures leave litter, never harm.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

fs::path staging_dir_for(const fs::path& installed) {
  fs::path clean = installed.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() / (clean.filename().string() + ".next");
}

fs::path previous_dir_for(const fs::path& installed) {
  fs::path clean = installed.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.parent_path() / (clean.filename().string() + ".previous");
}

Status swap_in_client(const fs::path& installed, const fs::path& staged) {
  if (exchange(staged, installed) != 0) return fail(file_write_error(errno, "exchange " + staged.string()));
  sync_parent(installed);
  // `staged` now holds the old client: it becomes the one kept for a
  // rollback. Until the rename below a crash leaves it as ".next", which
  // the next update's staging clears.
  fs::path previous = previous_dir_for(installed);
  remove_tree(previous);
  if (::rename(staged.c_str(), previous.c_str()) != 0) {
    return fail(file_write_error(errno, "keep previous " + previous.string()));
  }
  sync_parent(installed);
  return {};
}

Status roll_back_client(const fs::path& installed) {
  fs::path previous = previous_dir_for(installed);
  std::error_code ec;
  if (!fs::is_directory(previous, ec)) return fail("no previous client", previous.string());
  if (exchange(previous, installed) != 0) return fail(file_write_error(errno, "exchange " + previous.string()));
  sync_parent(installed);
  return {};
}

}  // namespace qm::platform
