#pragma once

// The record of the user's own system proxy values, kept in
// "proxy-backup.json" while the client's values are set (see
// system_proxy.h), and its file format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm {

inline constexpr std::uint16_t kDefaultOwnedPort = 2080;
inline constexpr std::string_view kProxyBackupFileName = "proxy-backup.json";
// What apply writes as the bypass list.
inline constexpr std::string_view kOwnProxyOverride = "<local>;localhost;127.0.0.1";

// The user's values as they were before the client changed them. Stored as
//   {"owned_port":2080,"enabled":0,"server":null,"override_hosts":null,"auto_config_url":null}
// with, for a store that keeps its own entries exactly (KDE's kioslaverc),
// a sixth member "desktop_entries": that store's JSON object.
struct ProxyBackup {
  std::uint16_t owned_port = kDefaultOwnedPort;  // "127.0.0.1:<owned_port>" is the client's own value
  std::uint32_t enabled = 0;                     // ProxyEnable; 0 when missing or unreadable
  std::optional<std::string> server;             // ProxyServer
  std::optional<std::string> override_hosts;     // ProxyOverride
  std::optional<std::string> auto_config_url;    // AutoConfigURL
  std::optional<std::string> desktop_entries;    // compact JSON object; checked by the store that reads it
  friend bool operator==(const ProxyBackup&, const ProxyBackup&) = default;
};

// The compact file text, members in the order above; "desktop_entries" only
// when there are some.
std::string serialize_proxy_backup(const ProxyBackup& backup);
// Members in any order, unknown ones ignored; "owned_port" defaults to 2080;
// "enabled" is required; a text member missing or null is absent;
// "desktop_entries", when not null, must be an object. A repeated member, a
// wrong JSON type, a number out of its field's range or trailing text fails
// with "native.proxyBackupInvalid" (detail: why).
Result<ProxyBackup> parse_proxy_backup(std::string_view text);

}  // namespace qm
