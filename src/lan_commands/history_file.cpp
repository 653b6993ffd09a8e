#include "lan_commands/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/message_keys.h"
#include "platform/unique_fd.h"

namespace qm::lan {

namespace fs = std::filesystem;

namespace {


std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// `inner` equals `outer` or lies below it; both canonical.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Result<Removal> remove_history_file(LanStorage& store, std::string_view id, std::string_view path,
                                    const fs::path& receive_dir) {
  fs::path file(path);
  if (path.find('\0') != std::string_view::npos || !file.is_absolute() || !file.has_filename()) {
    return fail(keys::kLanFileUnavailable, "not an absolute file path");
  }
  LanResult<bool> named = store.entry_names_path(id, path);
  if (!named) return fail(to_error(named.error()));
  if (!*named) return fail(keys::kLanFileUnavailable, "the entry does not name this file");

  std::error_code ec;
  fs::path root = fs::canonical(receive_dir, ec);
  if (ec) return fail(keys::kLanFileUnavailable, "receive directory: " + ec.message());
  fs::path folder = fs::canonical(file.parent_path(), ec);
  if (ec) {
    // The whole folder went away: the file with it.
    if (ec == std::errc::no_such_file_or_directory) return Removal::kAlreadyGone;
    return fail(keys::kLanFileUnavailable, "folder: " + ec.message());
  }
  if (!is_within(folder, root)) return fail(keys::kLanFileUnavailable, "outside the receive directory");

  // The last step is taken relative to the resolved folder and never
  // follows a link: a link put in the file's place is refused, not
  // removed and not followed.
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(keys::kLanFileUnavailable, "folder: " + system_text(errno));
  std::string name = file.filename().string();
  struct stat info{};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::kAlreadyGone;
    return fail(keys::kLanFileUnavailable, "file: " + system_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return fail(keys::kLanFileUnavailable, "not a regular file");
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return Removal::kAlreadyGone;
    std::string text = system_text(errno);
    return fail(text, "removing " + file.string());
  }
  return Removal::kRemoved;
}

}  // namespace qm::lan
