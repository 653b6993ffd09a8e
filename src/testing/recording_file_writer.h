#pragma once

// The atomic writer with a record of each replacement it made, in the order
// they finished, whether each was flushed, and when (on one counter shared by
// all writes) each began and finished. Handed to a connection record
// (ConnectionDeps::write_file) and to a file-backed proxy store, one record
// shows which file was on the disk before which change. Test-only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/internet_settings.h"

namespace qm::test {

class RecordingFileWriter {
 public:
  struct Write {
    std::filesystem::path path;
    WriteFlush flush = WriteFlush::kDurable;
    std::string bytes;
    std::uint64_t began = 0;     // taken before the writer was called
    std::uint64_t finished = 0;  // taken after it answered: flushed by then
  };

  // Writes of `path` take `pause` longer, as under a busy disk: set before
  // the writer is used.
  void slow_down(std::filesystem::path path, std::chrono::milliseconds pause) {
    std::lock_guard hold(shared_->mutex);
    shared_->slow_path = std::move(path);
    shared_->pause = pause;
  }

  // The writer for a connection record; each finished write is recorded.
  AtomicFileWriter writer() const {
    return [shared = shared_](const std::filesystem::path& path, std::string_view bytes, WriteFlush flush) {
      std::uint64_t began = shared->clock.fetch_add(1);
      if (std::chrono::milliseconds pause = shared->pause_for(path); pause.count() > 0) {
        std::this_thread::sleep_for(pause);
      }
      Status written = atomic_write_file_flushed(path, bytes, flush);
      if (written) shared->add({path, flush, std::string(bytes), began, shared->clock.fetch_add(1)});
      return written;
    };
  }

  // The writer for a file-backed proxy store, which always flushes.
  platform::FileWriter store_writer() const {
    return [write = writer()](const std::filesystem::path& path, std::string_view bytes) {
      return write(path, bytes, WriteFlush::kDurable);
    };
  }

  std::vector<Write> writes() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->writes;
  }

 private:
  struct Shared {
    std::atomic<std::uint64_t> clock{0};
    std::mutex mutex;
    std::vector<Write> writes;
    std::filesystem::path slow_path;
    std::chrono::milliseconds pause{0};
    std::chrono::milliseconds pause_for(const std::filesystem::path& path) {
      std::lock_guard hold(mutex);
      return path == slow_path ? pause : std::chrono::milliseconds(0);
    }
    void add(Write write) {
      std::lock_guard hold(mutex);
      writes.push_back(std::move(write));
    }
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qm::test
