#pragma once

// Splits a fuzzer's input: the first byte chooses which reader of the
// harness gets the rest, so one harness with one corpus covers a family of
// readers that take the same kind of text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::fuzz {

struct Input {
  unsigned choice = 0;
  std::string_view rest;
};

inline Input split_input(const std::uint8_t* data, std::size_t size, unsigned choices) {
  if (size == 0) return {};
  return {static_cast<unsigned>(data[0]) % choices,
          std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace qm::fuzz
