#pragma once

// Hands a link or a folder to the desktop: the user's default program for a
// web or "tg" link, the file manager for a folder.
//
// On Linux this runs `xdg-open` with an argument vector (never a shell), its
// standard streams on /dev/null and no other descriptor of ours. Each call
// waits a short while for xdg-open's answer: a non-zero exit is an error. An
// xdg-open that is still running then (some desktops keep it in the
// foreground while the program starts) counts as success and is reaped later
// in the background, so no call blocks for long and no child is left a
// zombie.
//
// Thread rules: safe from any thread; calls block for up to a few seconds,
// so commands run them on the blocking pool.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace qm::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // `url` is already checked and normalised by the caller. Errors carry the
  // opener's display text as their key.
  virtual Status open_url(const std::string& url) = 0;
  // Shows the folder `dir` in the file manager; a file opens in the
  // user's default program for it.
  virtual Status open_path(const std::filesystem::path& dir) = 0;
  // Shows the file `file` selected in its folder: the file manager's
  // org.freedesktop.FileManager1.ShowItems on the session bus where one
  // answers, else the folder opened as by open_path.
  virtual Status reveal_file(const std::filesystem::path& file) = 0;
};

// The launcher of `program` (a bare name is found on PATH), waiting `wait`
// for its answer.
std::unique_ptr<Opener> make_opener(std::filesystem::path program, std::chrono::milliseconds wait);

// The desktop's opener: `xdg-open`, waited for 3 s.
std::unique_ptr<Opener> make_system_opener();

}  // namespace qm::platform
