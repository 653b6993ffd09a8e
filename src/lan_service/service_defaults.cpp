/*
 * Builds the start-up configuration in two steps: the system is asked once for its facts, and the
 * defaults are then computed from those facts alone, so a caller can pass made-up ones. The
 * loopback override edits a configuration and options that already exist, so it has to run after
 * the defaults are filled in.
 */
#include "lan_service/service_defaults.h"

#include "base/utf8.h"
#include "platform/machine.h"
#include "platform/paths.h"

namespace qm::lan {

MachineFacts read_machine_facts() {
  return MachineFacts{platform::host_name(), platform::user_downloads_dir(), platform::has_system_battery(),
                      platform::home_dir()};
}

std::string default_alias(std::string_view host_name) {
  std::string name = lossy_utf8(host_name);
  // The suffix goes before the trimming, so " .local" leaves one space and then nothing, while a
  // host name with white space after ".local" keeps the suffix.
  if (std::string_view(name).ends_with(".local")) name.resize(name.size() - 6);
  std::string_view trimmed = trim_unicode_white_space(name);
  return trimmed.empty() ? std::string("Quenmoor") : std::string(trimmed);
}

LanServiceConfig default_lan_config(const std::filesystem::path& lan_dir, const MachineFacts& facts) {
  LanServiceConfig config;
  config.alias = default_alias(facts.host_name);
  config.data_dir = lan_dir;
  config.receive_dir = facts.downloads.value_or(facts.home / kOwnReceiveFolderName);
  config.private_dirs = {lan_dir};
  config.max_concurrent = 2;
  config.port = kDefaultPort;
  config.discoverable = true;
  config.accept_incoming = true;
  config.auto_accept = false;
  config.protocol = PeerProtocol::kHttps;
  config.device_type = facts.battery ? DeviceType::kLaptop : DeviceType::kDesktop;
  return config;
}

void apply_loopback_lan(LanServiceConfig& config, LanServiceOptions& options) {
  config.port = 0;
  options.bind_address = "127.0.0.1";
  options.multicast = false;
  options.mdns = false;
  // Reports success with an empty list, not an error.
  options.interfaces = [] { return LanResult<std::vector<LocalInterface>>(std::vector<LocalInterface>{}); };
}

}  // namespace qm::lan
