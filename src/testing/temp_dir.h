#pragma once

// Test helpers: a fresh directory for one test, removed with everything in
// it when the object goes; whole-file reads and writes; environment
// variables set for one test. Test-only; production code never includes it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "child_process.h"
#include "platform/file_read.h"

namespace qm::test {

// A fresh directory, removed with everything in it when the object goes:
// the stand-ins' tests use the same one.
using TempDir = tools::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, std::size_t{1} << 30, platform::FinalLink::kFollow);
  return bytes ? std::move(*bytes) : std::string();
}

// Sets one environment variable for the length of a test, putting the old
// value (or its absence) back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the application directories at a test folder for one test.
class ScopedDataDir : public ScopedEnv {
 public:
  explicit ScopedDataDir(const std::filesystem::path& dir) : ScopedEnv("QUENMOOR_DATA_DIR", dir.string()) {}
};

// Permission bits of `path` (without following a final link).
inline unsigned mode_of(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::symlink_status(path).permissions()) & 0777u;
}

}  // namespace qm::test
