// What the proxy core's controller answers: the /connections records and
// the /traffic stream's lines.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "traffic/connection_records.h"
#include "traffic/traffic_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, text] = qm::fuzz::split_input(data, size, 2);
  if (choice == 0) {
    auto frame = qm::traffic::read_connections_frame(text);
    if (frame) {
      // A frame read once is read again into the rows it left behind, as the
      // monitor does on its next poll.
      (void)qm::traffic::read_connections_frame(text, std::move(frame->connections));
    }
  } else {
    (void)qm::traffic::read_speed_line(text);
  }
  return 0;
}
