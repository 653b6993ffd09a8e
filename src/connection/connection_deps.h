#pragma once

// What the connection works with outside itself, chosen once by the shell
// (connection_deps in shell/app_run.cpp) and handed to the record as it is made;
// tests hand in their own. Nothing here changes after the record exists.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_group.h"
#include "net/endpoints.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings.h"
#include "tun_client/tun_channel.h"
#include "tun_client/tun_service.h"

namespace qm {

struct ConnectionDeps {
  // Ends the leftover core of ours that listens on the proxy port (the one
  // process `record_file` names, still running `core_exe` with our
  // configuration: own_core_record.h) and answers its id. Nothing else is
  // ever ended: another program on the port makes the port check answer
  // "native.proxyPortUnavailable". Unset: nothing is reclaimed.
  std::function<std::vector<int>(std::uint16_t port, std::string_view listen_address,
                                 const std::filesystem::path& core_exe, const std::filesystem::path& record_file)>
      reclaim_port;
  // The environment of the local core; unset: ours.
  std::optional<std::vector<std::string>> core_environment;
  // The core executable; unset: the sidecar beside our own executable.
  std::optional<std::filesystem::path> core_executable;
  // Where the desktop keeps its proxy values. Unset: applying the system
  // proxy answers "native.systemProxyUnavailable" (system_proxy.h).
  std::shared_ptr<platform::InternetSettings> internet_settings;
  // The TUN service's channel.
  std::shared_ptr<TunServiceClient> tun_service = make_tun_service_client();
  // The outside addresses the egress check asks for and their CA file. Read
  // once, as the dependencies are made (the shell hands in the run's own
  // record), never again per connect; unreadable: the defaults.
  Endpoints endpoints = endpoints_in_force();
  // How the connection replaces its files (the core's configuration, the
  // proxy backup, the intent): the atomic writer, each write with the flush
  // its readers need. Tests hand in a wrapper that records the order.
  AtomicFileWriter write_file = atomic_write_file_flushed;
  // The connection's background tasks (conflict scan, egress check, core
  // output readers); exit handling stops and joins them.
  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
};

}  // namespace qm
