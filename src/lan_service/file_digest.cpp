#include "lan_service/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "base/strings.h"
#include "platform/unique_fd.h"

namespace qm::lan {

namespace {

constexpr std::size_t kDigestPiece = 64 * 1024;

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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool same_digest(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

}  // namespace qm::lan
