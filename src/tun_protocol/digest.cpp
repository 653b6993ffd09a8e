/*
 * Streams a file through an OpenSSL SHA-256 context and returns the digest as hexadecimal text.
 * Local guards own the descriptor and the context, so an early return releases both, and a failure
 * at some block gives an error instead of the digest of a part.
 */
#include "tun_protocol/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "platform/unique_fd.h"

namespace qm {

namespace {

constexpr std::size_t kBlock = 65'536;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
  platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(io_error_text(errno), file.string());
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail(keys::kDigestFailed);
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    ssize_t n = ::read(in.get(), block.data(), block.size());
    // A signal that interrupts the read before a byte arrives leaves the file offset alone, so the
    // same block is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error_text(errno), file.string());
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) return fail(keys::kDigestFailed);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return fail(keys::kDigestFailed);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace qm
