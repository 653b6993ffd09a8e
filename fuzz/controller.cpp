// What the proxy core's controller answers: the /connections records and
// the /traffic stream's lines. A third choice splits the input into two
// answers polled one after the other, applied once against the kept answer
// and once read whole: the monitor must end the same either way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "traffic/connection_records.h"
#include "traffic/connections_monitor.h"
#include "traffic/traffic_state.h"

namespace {

using namespace std::chrono_literals;

// Both paths must agree; a difference is a fault the fuzzer reports.
void require(bool same) {
  if (!same) std::abort();
}

void poll_both_ways(std::string_view text) {
  // "\n\n" between the two answers; without it the whole input is both.
  std::size_t cut = text.find("\n\n");
  std::string_view first = text.substr(0, cut);
  std::string_view second = cut == std::string_view::npos ? text : text.substr(cut + 2);
  qm::traffic::MonitorData kept;
  qm::traffic::MonitorData whole;
  const qm::ControllerAccess core{4000, std::string(64, 'a')};
  qm::traffic::reset_connections_monitor(kept, core);
  qm::traffic::reset_connections_monitor(whole, core);
  qm::MonotonicTime now{100s};
  for (std::string_view body : {first, second}) {
    now += 1s;
    qm::traffic::ViewMark mark{whole.session, whole.revision};
    qm::Status applied = qm::traffic::apply_connections_answer(kept, std::string(body), now);
    qm::Result<qm::traffic::Frame> frame = qm::traffic::read_connections_frame(body);
    require(applied.has_value() == frame.has_value());
    if (frame) qm::traffic::process_connections(whole, std::move(*frame), now);
    require(qm::traffic::connections_view(kept).text == qm::traffic::connections_view(whole).text);
    require(qm::traffic::connections_view(kept, mark).text == qm::traffic::connections_view(whole, mark).text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, text] = qm::fuzz::split_input(data, size, 3);
  if (choice == 0) {
    auto frame = qm::traffic::read_connections_frame(text);
    if (frame) {
      // A frame read once is read again into the rows it left behind, as the
      // monitor does on its next poll.
      (void)qm::traffic::read_connections_frame(text, std::move(frame->connections));
    }
  } else if (choice == 1) {
    (void)qm::traffic::read_speed_line(text);
  } else {
    poll_both_ways(text);
  }
  return 0;
}
