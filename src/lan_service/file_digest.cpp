/*
 * Computes SHA-256 through OpenSSL's EVP interface, either over a whole file in one call or over
 * bytes fed to a copyable stream. A stream without a context is the failed state: updates skip it,
 * copies inherit it and hex() turns it into an error. A partial file can be fed into a stream
 * first, and later bytes then continue the same digest.
 */
#include "lan_service/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "base/strings.h"
#include "platform/unique_fd.h"

namespace qm::lan {

namespace {

// Bounds the memory used per file, whatever its size.
constexpr std::size_t kDigestPiece = 1024 * 1024;

// Takes the errno value as an argument, so it must be read before another call can change it. The
// result converts to both return types used below.
std::unexpected<LanError> io_error(int error) {
  return lan_fail(LanErrorKind::kIo, std::error_code(error, std::system_category()).message());
}

}  // namespace

LanResult<std::string> file_sha256(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return io_error(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return lan_fail(LanErrorKind::kIo, "digest set-up failed");
  }
  std::vector<unsigned char> buffer(kDigestPiece);
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived, so nothing was fed and the same read
    // is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // SHA-256 sets `length` to 32, so only those bytes of the larger buffer are used and the text
  // has 64 digits.
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void Sha256Stream::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    ctx_.reset(ctx);
  } else {
    // Reached with a null ctx when allocation failed; EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx);
  }
}

// The byte count is copied even if the context cannot be, so validity has to be judged by ctx_ and
// not by length().
Sha256Stream::Sha256Stream(const Sha256Stream& other) : length_(other.length_) {
  if (!other.ctx_) return;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_MD_CTX_copy_ex(ctx, static_cast<const EVP_MD_CTX*>(other.ctx_.get())) == 1) {
    ctx_.reset(ctx);
  } else {
    EVP_MD_CTX_free(ctx);
  }
}

Sha256Stream& Sha256Stream::operator=(const Sha256Stream& other) {
  // The temporary is an rvalue, so this picks the move assignment and does not recurse.
  if (this != &other) *this = Sha256Stream(other);
  return *this;
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size) {
  if (!ctx_ || size == 0) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data, size) != 1) {
    ctx_.reset();  // a digest that missed bytes must never pass
    return;
  }
  length_ += size;
}

LanResult<std::string> Sha256Stream::hex() const {
  if (!ctx_) return lan_fail(LanErrorKind::kIo, "digest set-up failed");
  // Finalising ends a context, so a copy is finalised. Feeding "ab", calling hex(), then feeding
  // "c" still leads to the digest of "abc".
  Sha256Stream last(*this);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!last.ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(last.ctx_.get()), digest, &size) != 1) {
    return lan_fail(LanErrorKind::kIo, "digest failed");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Reads are capped by what is left: a length of 2.5 MiB takes at least three reads, of at most 1,
// 1 and 0.5 MiB. Bytes fed before an error stay in the stream, so its digest then covers only part
// of the range. A failed update shows through stream.valid(), not in the returned status.
LanStatus sha256_feed_file(const std::filesystem::path& path, std::uint64_t length, Sha256Stream& stream) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return io_error(errno);
  std::vector<unsigned char> buffer(kDigestPiece);
  while (length > 0) {
    ssize_t n = ::read(fd.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (n == 0) return lan_fail(LanErrorKind::kIo, "file ended early");
    stream.update(buffer.data(), static_cast<std::size_t>(n));
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

bool same_digest(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

}  // namespace qm::lan
