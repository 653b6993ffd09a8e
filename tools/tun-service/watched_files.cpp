/*
 * Drains a non-blocking inotify descriptor to tell whether anything happened, ignoring which file
 * an event names. The descriptor is the only state: once reset, nothing here reopens it.
 */
#include "watched_files.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qm::standin {

FolderWatch::FolderWatch(const std::vector<std::filesystem::path>& folders)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  constexpr std::uint32_t kMask =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
  for (const std::filesystem::path& folder : folders) {
    // One folder that cannot be watched gives up the whole descriptor, and the remaining folders
    // are skipped.
    if (fd_.valid() && ::inotify_add_watch(fd_.get(), folder.c_str(), kMask) < 0) fd_.reset();
  }
}

bool FolderWatch::changed() {
  if (!fd_.valid()) return true;
  bool any = false;
  alignas(inotify_event) char events[4096];
  while (true) {
    ssize_t n = ::read(fd_.get(), events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    // The queue is empty; false only if the first completed read found nothing.
    if (n < 0 && errno == EAGAIN) return any;
    if (n <= 0) {
      fd_.reset();
      return true;
    }
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // A folder itself went away: it is no longer watched, so nothing is
      // trusted from now on.
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) fd_.reset();
      // The name's len bytes follow the 16-byte header, so len 16 moves at by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (!fd_.valid()) return true;
  }
}

}  // namespace qm::standin
