// What a LAN peer sends us: LocalSend's records and our own (device info,
// multicast announcements, upload offers and answers, sync and text
// requests), the upload routes' query parameters, the incoming file names
// and save paths, and a typed peer address.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "lan_base/records.h"
#include "lan_discovery/scan.h"
#include "lan_http/http_server.h"
#include "lan_service/save_paths.h"
#include "lan_service/upload_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::lan;
  auto [choice, text] = qm::fuzz::split_input(data, size, 14);
  switch (choice) {
    case 0: (void)read_device_info(text, Trailing::kIgnore); break;
    case 1: (void)read_multicast_announce(text); break;
    case 2: (void)read_file_dto(text, Trailing::kRefuse); break;
    case 3: (void)read_prepare_upload_request(text, Trailing::kIgnore); break;
    case 4: (void)read_prepare_upload_response(text, Trailing::kRefuse); break;
    case 5: (void)read_upload_ack(text, Trailing::kRefuse); break;
    case 6: (void)read_sync_request(text, Trailing::kIgnore); break;
    case 7: (void)read_sync_response(text, Trailing::kRefuse); break;
    case 8: (void)read_text_request(text, Trailing::kIgnore); break;
    case 9: (void)read_upload_params(text); break;
    case 10: (void)read_session_params(text); break;
    case 11: {
      (void)check_incoming_file_name(text);
      // A save path stays inside the receive folder whatever the name.
      auto path = build_save_path("/nonexistent-quenmoor-fuzz/receive", text);
      if (path && path->parent_path() != "/nonexistent-quenmoor-fuzz/receive") __builtin_trap();
      break;
    }
    case 12: (void)parse_manual_address(text); break;
    default: (void)query_value(text, "sessionId"); break;
  }
  return 0;
}
