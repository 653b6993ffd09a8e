// The TUN channel: an encrypted frame's body opened with the shared key
// (anything else fails the tag), and the records inside a frame that did
// open (requests, responses, the key file's credentials).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "tun_protocol/frame.h"
#include "tun_protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, qm::kTunKeyBytes> key = [] {
    std::array<std::uint8_t, qm::kTunKeyBytes> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  auto [choice, text] = qm::fuzz::split_input(data, size, 5);
  switch (choice) {
    case 0: {
      if (text.size() >= qm::kTunLengthBytes) {
        unsigned char prefix[qm::kTunLengthBytes];
        for (std::size_t i = 0; i < qm::kTunLengthBytes; ++i) prefix[i] = static_cast<unsigned char>(text[i]);
        (void)qm::check_tun_frame_length(qm::tun_frame_length(prefix));
      }
      (void)qm::open_tun_frame(key, text, qm::kTunResponseAad);
      break;
    }
    case 1: {
      // A sealed record opens to itself and is read as a request.
      auto frame = qm::seal_tun_frame(key, std::string(qm::kTunNonceBytes, 'n'), qm::kTunRequestAad, text);
      if (!frame) break;
      auto opened = qm::open_tun_frame(key, std::string_view(*frame).substr(qm::kTunLengthBytes), qm::kTunRequestAad);
      if (!opened || *opened != text) __builtin_trap();
      (void)qm::parse_request(*opened);
      break;
    }
    case 2: {
      auto request = qm::parse_request(text);
      if (request && !qm::parse_request(qm::encode_request(*request))) __builtin_trap();
      break;
    }
    case 3: {
      auto response = qm::parse_response(text);
      if (response && !qm::parse_response(qm::encode_response(*response))) __builtin_trap();
      break;
    }
    default:
      (void)qm::parse_tun_credentials(text);
      break;
  }
  return 0;
}
