#pragma once

// GNOME's proxy settings (GSettings schema "org.gnome.system.proxy" from
// gsettings-desktop-schemas) seen as the four Internet Settings values:
//
//   ProxyEnable    DWORD 1 when mode is 'manual', else 0. Writing non-zero
//                  sets 'manual'; writing 0 turns 'manual' into 'none' and
//                  leaves 'auto' alone (on Windows a disabled proxy does not
//                  disable the configuration script either). Never absent.
//   ProxyServer    "host:port" when http and https name the same proxy and
//                  socks none, else "http=h:p;https=h:p;socks=h:p" with the
//                  protocols that have a host; absent when none has one.
//                  Writing "host:port" sets http and https; other schemes
//                  than http, https and socks are ignored; a missing port
//                  means 80 (socks: 1080). IPv6 hosts are written "[::1]:p".
//   ProxyOverride  ignore-hosts joined by ";" ("<local>" kept as it is);
//                  absent when the list is empty.
//   AutoConfigURL  autoconfig-url while mode is 'auto', absent otherwise;
//                  writing it sets the URL and mode 'auto'.
//
// Reads answer kDword and kString values; writes take any readable number
// or text type (see read_number/read_text) and refuse other types and
// other value names with EINVAL. Every write is followed by
// g_settings_sync(). The object serialises its own calls.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/internet_settings.h"

namespace qm::platform {

inline constexpr const char* kGnomeProxySchema = "org.gnome.system.proxy";

// True when the schema and its http, https and socks children are installed.
bool gnome_proxy_schema_installed();

// The settings through the session's default GSettings backend, or through a
// keyfile backend at `keyfile` (tests: nothing touches the desktop's own
// settings). Fails with "GSettings schema org.gnome.system.proxy is not
// installed" when it is missing.
Result<std::shared_ptr<InternetSettings>> open_gnome_internet_settings(
    const std::optional<std::filesystem::path>& keyfile = std::nullopt);

}  // namespace qm::platform
