#pragma once

// The profile: the proxy core's configuration as the front end built it,
// stored as "config.json" in the application data directory.
//
// validate_core_config makes whatever the front end sent carry exactly one
// local proxy entry point that matches the user's NetworkSettings; every
// path that stores or starts a profile runs it with the record's settings.
// check_proxy_port tests, just before a core starts and before new settings
// are saved, that the proxy port can be bound.
//
// The profile commands are in connection/profile_commands.h.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "settings/network_settings.h"

namespace qm {

inline constexpr std::size_t kMaxProfileBytes = 8 * 1024 * 1024;
// Decoding refuses containers nested this deep.
inline constexpr std::size_t kMaxProfileNesting = 128;
inline constexpr std::string_view kProfileFile = "config.json";

// The rewritten profile: "services" and "experimental" removed, `log` set to
// {level info, timestamp true}, "inbounds" replaced by the one mixed inbound
// {listen, listen_port, tag "mixed-in", type "mixed"}, then the forbidden
// option walk. Errors, first that applies: "settings.portInvalid", the TUN
// settings key, "native.configTooLarge" (input or output over 8 MiB),
// "native.configInvalid", "native.configNotObject",
// "native.configNoInbounds", "native.configNoMixedInbound", the configuration
// policy's text, then its outbound dependency check
// (config_policy/outbound_dependencies.h). The input is never changed. Objects come back sorted by member name.
Result<Json> validate_core_config(std::string_view text, const NetworkSettings& settings);
// The same, as the compact text that is stored.
Result<std::string> validate_core_config_text(std::string_view text, const NetworkSettings& settings);

// Port at least 1024 ("settings.portInvalid"), the TUN values, then a test
// listener on the settings' listen address:
// {"key":"native.proxyPortUnavailable","values":{"port":N}} when it cannot
// be bound, {"key":"native.openFileLimit","values":{"limit":N}} when the
// process has no descriptor left for the test socket. A connection left in
// TIME_WAIT does not count as busy; a live listener does. The socket is
// closed before the answer.
Status check_proxy_port(const NetworkSettings& settings);
// Only the port: the bound and the test listener on 127.0.0.1.
Status check_proxy_port(std::uint16_t port);

}  // namespace qm
