// What a second start hands over: its message to the running instance
// (arguments and working directory), and a link among the arguments.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "host/deep_link.h"
#include "host/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> schemes = {"clash", "clashmeta", "quenmoor"};
  auto [choice, text] = qm::fuzz::split_input(data, size, 2);
  if (choice == 0) {
    if (auto start = qm::host::read_second_start(text)) {
      for (const std::string& arg : start->args) (void)qm::host::is_deep_link(schemes, arg);
    }
  } else {
    (void)qm::host::is_deep_link(schemes, text);
  }
  return 0;
}
