#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace qm::platform {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::uint64_t random_u64() {
  std::string bytes = random_bytes(sizeof(std::uint64_t));
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

std::string random_hex(std::size_t n) { return to_hex(random_bytes(n)); }

}  // namespace qm::platform
