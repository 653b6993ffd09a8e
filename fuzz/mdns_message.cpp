// The mDNS message reader: any datagram on the multicast group.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lan_discovery/mdns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qm::lan::mdns::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
