#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace qm::core {

Result<std::string> read_input_file(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("input.unreadable", path + ": " + std::strerror(errno));
  std::string bytes;
  std::size_t have = 0;
  while (in && have <= limit) {
    bytes.resize(std::min(limit + 1, have + 1024 * 1024));
    in.read(bytes.data() + have, static_cast<std::streamsize>(bytes.size() - have));
    have += static_cast<std::size_t>(in.gcount());
  }
  if (in.bad()) return fail("input.unreadable", path);
  bytes.resize(have);
  if (have > limit) return fail("input.tooLarge", path + " is larger than " + std::to_string(limit) + " bytes");
  return bytes;
}

}  // namespace qm::core
