#pragma once

// The user's network choices: the local proxy port, LAN access and the TUN
// mode options. The record holds the copy everyone reads; the file
// "network-settings.json" in the application data directory holds the stored
// copy, read once at start-up and rewritten by each save (the commands are
// in connection/network_settings_commands.h).
//
// JSON form (file and command argument alike): an object with every required
// member and nothing else, or an array of the field values in declaration
// order; no null, no repeats, integers only as JSON integers in range. The
// written form is compact, complete and in declaration order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

inline constexpr std::string_view kNetworkSettingsFile = "network-settings.json";
inline constexpr std::uint16_t kMinProxyPort = 1024;
inline constexpr std::uint32_t kMinTunMtu = 1280;
inline constexpr std::uint32_t kMaxTunMtu = 9000;
inline constexpr std::size_t kMaxRouteExclude = 64;

struct TunSettings {
  std::string stack = "sing-tun";
  std::uint32_t mtu = 1500;
  bool strict_route = true;
  bool ipv6 = false;
  bool ipv6_chosen = false;  // the user made a choice on IPv6; false forces ipv6 off on reading
  bool auto_redirect = false;
  std::vector<std::string> route_exclude;
  bool kill_switch = false;
  std::string dns_mode = "fakeip";
  std::string dns_remote = "cloudflare";
  std::string dns_domestic = "local";
  bool operator==(const TunSettings&) const = default;
};

struct NetworkSettings {
  std::uint16_t proxy_port = 2080;
  bool allow_lan = false;
  TunSettings tun;
  bool operator==(const NetworkSettings&) const = default;
};

// "0.0.0.0" with LAN access, else "127.0.0.1".
std::string_view listen_address(const NetworkSettings& settings);

// Decoding by the rules above (base/json_record.h). Errors: key
// "native.networkSettingsInvalid", the reader's reason in the detail.
Result<NetworkSettings> network_settings_from_json(const Json& value);
Result<NetworkSettings> parse_network_settings(std::string_view text);

// The compact written form, members in declaration order.
std::string network_settings_text(const NetworkSettings& settings);
// The same as a value, members in the same order (the answer of both
// commands).
OrderedJson network_settings_json(const NetworkSettings& settings);

// The first of "settings.tunStackInvalid", "settings.tunMtuInvalid",
// "settings.tunExcludeInvalid" that applies.
Status validate_tun_settings(const TunSettings& tun);

// The stored settings: defaults when the file does not exist;
// "native.networkSettingsReadFailed" {error}, "native.networkSettingsInvalid",
// "settings.portInvalid" or the TUN key otherwise. Does not test the port.
Result<NetworkSettings> read_network_settings(const std::filesystem::path& file);

// A stored file the client cannot use (malformed, from another version, a
// folder or unreadable) holds what someone chose and is never written over
// without a copy: it is kept whole beside itself ("network-settings.json.kept",
// platform/set_aside.h's keep_file_whole, a hard link, so its bytes stay
// exactly and it works on a full disk) before a save replaces it. Answers
// the kept name; none when there is no file or it reads as settings (a save
// then writes over values the client itself read and holds). A file already
// kept answers the same name again. Errors: keep_file_whole's.
Result<std::optional<std::filesystem::path>> keep_unusable_network_settings(const std::filesystem::path& file);

// The log line naming where an unusable stored file was kept:
// "log.networkSettingsKept" {path}.
std::string network_settings_kept_text(const std::filesystem::path& kept);

}  // namespace qm
