/*
 * Picks the private IPv4 addresses out of a list of network interfaces and turns them into JSON.
 * Reading the system's interfaces is kept apart from selecting among them, so the selection
 * depends on its argument alone and can be tested with made-up interfaces.
 */
#include "system_tools/lan_addresses.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/message_keys.h"
#include "base/strings.h"

namespace qm {

namespace {

constexpr std::size_t kMaxAddresses = 16;

// The four parts of a dotted IPv4 address, or nothing.
std::optional<std::array<int, 4>> ipv4_parts(std::string_view ip) {
  if (ip.size() > 15) return std::nullopt;
  std::vector<std::string> parts = split(ip, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<int, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.size() > 3) return std::nullopt;
    auto [end, error] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    // Parsing must use up the whole part: "1x" yields 1 but stops at the x, so it is refused.
    // Three characters at most also keep the value well within an int.
    if (error != std::errc() || end != p.data() + p.size() || out[i] > 255) return std::nullopt;
  }
  return out;
}

}  // namespace

bool is_virtual_adapter(std::string_view name) { return platform::is_virtual_interface_name(name); }

bool is_private_ipv4(std::string_view ip) {
  std::optional<std::array<int, 4>> p = ipv4_parts(ip);
  if (!p) return false;
  return (*p)[0] == 10 || ((*p)[0] == 172 && (*p)[1] >= 16 && (*p)[1] <= 31) || ((*p)[0] == 192 && (*p)[1] == 168);
}

std::vector<LanAddress> select_lan_addresses(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<LanAddress> out;
  for (const platform::NetInterface& itf : interfaces) {
    if (platform::is_virtual_interface(itf)) continue;
    for (const std::string& ip : itf.addresses) {
      if (is_private_ipv4(ip)) out.push_back({itf.name, ip});
    }
  }
  // Sorting comes first because std::unique drops only neighbouring duplicates. The cut comes
  // last, so duplicates take up no places and the same set of addresses gives the same 16 whatever
  // order the system lists them in.
  std::sort(out.begin(), out.end(), [](const LanAddress& a, const LanAddress& b) {
    return std::tie(a.interface, a.ip) < std::tie(b.interface, b.ip);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxAddresses) out.resize(kMaxAddresses);
  return out;
}

Result<std::vector<LanAddress>> read_lan_addresses() {
  Result<std::vector<platform::NetInterface>> interfaces = platform::list_net_interfaces();
  if (!interfaces) return fail(keys::kNetworkInfoReadFailed, interfaces.error().describe());
  return select_lan_addresses(*interfaces);
}

Json serialize_lan_addresses(const std::vector<LanAddress>& addresses) {
  Json out = Json::array();
  for (const LanAddress& a : addresses) out.push_back({{"interface", a.interface}, {"ip", a.ip}});
  return out;
}

}  // namespace qm
