#pragma once

// The small files the service consults for every request (tests switch
// faults and installs switch keys while it runs), kept parsed and read again
// only after something in their folders was written, created, moved or
// removed. One inotify descriptor watches all the folders, so a request
// costs one read of it (with nothing to read, as a rule) instead of opening
// and reading each file. Writes to a file held open (the service's own log)
// do not count. Without a working watch every ask says "changed", and the
// files are read for every request.
//
// Thread rules: neither class locks; the server asks the watch and the
// caches under one lock of its own, so one answer of the watch serves every
// cache.

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/unique_fd.h"

namespace qm::standin {

class FolderWatch {
 public:
  explicit FolderWatch(const std::vector<std::filesystem::path>& folders);
  // Whether anything happened in the folders since the last ask. A folder
  // that went away ends the watch: every later ask says "changed".
  bool changed();

 private:
  platform::UniqueFd fd_;
};

// One parsed file. Failures are not kept: the next get loads again.
template <class T>
class CachedFile {
 public:
  // The value, loaded again when `stale` (the watch saw a change) or when
  // nothing is kept. `load` gives a Result<T>.
  template <class Load>
  Result<std::shared_ptr<const T>> get(bool stale, Load load) {
    if (stale) value_.reset();
    if (!value_) {
      auto loaded = load();
      if (!loaded) return std::unexpected(loaded.error());
      value_ = std::make_shared<const T>(std::move(*loaded));
    }
    return value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

}  // namespace qm::standin
