/*
 * Sorts out virtual network interfaces: a kind other than kOther settles it, otherwise the name
 * decides.
 */
#include <algorithm>

#include "base/strings.h"
#include "platform/net_interfaces.h"

namespace qm::platform {

bool is_virtual_interface_name(std::string_view name) {
  std::string lower = lower_ascii(name);
  // An adapter without a name counts as virtual; lower-casing first makes "LO" match too.
  if (lower.empty() || lower == "lo") return true;
  return std::any_of(std::begin(kVirtualInterfacePrefixes), std::end(kVirtualInterfacePrefixes),
                     [&](std::string_view prefix) { return std::string_view(lower).starts_with(prefix); });
}

bool is_virtual_interface(const NetInterface& adapter) {
  return adapter.kind != InterfaceKind::kOther || is_virtual_interface_name(adapter.name);
}

}  // namespace qm::platform
