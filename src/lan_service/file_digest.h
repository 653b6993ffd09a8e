#pragma once

// SHA-256 of files, as 64 lower-case hexadecimal digits: the sender's digest
// of what it offers and the receiver's test of what arrived.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lan_base/lan_error.h"

namespace qm::lan {

// Errors: kIo when the file cannot be opened or read.
LanResult<std::string> file_sha256(const std::filesystem::path& path);

// A SHA-256 fed piece by piece: the receiver's digest of the bytes it
// writes, so that a complete file is never read back. Copies carry the state
// on, so a partial file's digest so far can be kept for its resume.
class Sha256Stream {
 public:
  Sha256Stream();
  // A stream that fails: for bytes that could not be fed.
  struct Invalid {};
  explicit Sha256Stream(Invalid) {}
  Sha256Stream(const Sha256Stream& other);
  Sha256Stream& operator=(const Sha256Stream& other);
  Sha256Stream(Sha256Stream&&) noexcept = default;
  Sha256Stream& operator=(Sha256Stream&&) noexcept = default;
  ~Sha256Stream();

  // False when the digest could not be set up; updates are then ignored and
  // hex() fails.
  bool valid() const { return ctx_ != nullptr; }
  void update(const void* data, std::size_t size);
  // Bytes fed so far.
  std::uint64_t length() const { return length_; }
  // The digest of what was fed so far, as 64 lower-case hexadecimal digits;
  // the stream itself goes on. Errors: kIo.
  LanResult<std::string> hex() const;

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
  std::uint64_t length_ = 0;
};

// Feeds the first `length` bytes of the file into `stream`. Errors: kIo
// when the file cannot be read or is shorter.
LanStatus sha256_feed_file(const std::filesystem::path& path, std::uint64_t length, Sha256Stream& stream);

// Equal digests in hexadecimal, ASCII case ignored (peers may write upper
// case).
bool same_digest(std::string_view a, std::string_view b);

}  // namespace qm::lan
