/*
 * Turns the platform's adapter list into pairs of adapter name and private IPv4 address. The
 * filter takes the adapters as an argument, so it can run on a made-up list.
 */
#include "lan_base/interfaces.h"

#include <arpa/inet.h>


namespace qm::lan {

namespace {

bool private_ipv4(const std::string& text) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;  // IPv6 and anything else
  auto bytes = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  if (bytes[0] == 127) return false;
  return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
         (bytes[0] == 192 && bytes[1] == 168);
}

}  // namespace

std::vector<LocalInterface> usable_lan_interfaces(const std::vector<platform::NetInterface>& adapters) {
  std::vector<LocalInterface> out;
  for (const platform::NetInterface& adapter : adapters) {
    if (platform::is_virtual_interface(adapter)) continue;
    for (const std::string& address : adapter.addresses) {
      if (private_ipv4(address)) out.push_back(LocalInterface{adapter.name, address});
    }
  }
  return out;
}

LanResult<std::vector<LocalInterface>> list_lan_interfaces() {
  Result<std::vector<platform::NetInterface>> adapters = platform::list_net_interfaces();
  if (!adapters) return lan_fail(LanErrorKind::kIo, adapters.error().text());
  return usable_lan_interfaces(*adapters);
}

std::vector<LocalInterface> interfaces_or_none(const InterfaceLister& lister) {
  // Calling an empty std::function would throw, so an unset lister counts as no interfaces.
  if (!lister) return {};
  LanResult<std::vector<LocalInterface>> list = lister();
  return list ? std::move(*list) : std::vector<LocalInterface>{};
}

}  // namespace qm::lan
