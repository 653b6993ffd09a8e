#pragma once

// What the system tools work with for the whole run, chosen once by the
// shell and kept as managed state: the elevation of programs, the desktop's
// proxy settings store, the TUN service's channel (the connection record's own),
// and where the sidecars are. Tests hand in their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/elevator.h"
#include "platform/internet_settings.h"
#include "tun_client/tun_service.h"

namespace qm {

struct SystemTools {
  std::shared_ptr<platform::Elevator> elevator;
  std::shared_ptr<platform::InternetSettings> internet_settings;
  std::shared_ptr<TunServiceClient> tun_service;
  // Finds a sidecar program by name (locate_sidecar in the product).
  std::function<Result<std::filesystem::path>(std::string_view)> locate_sidecar;
  // Where the install manifest's private directory is made.
  std::filesystem::path temp_root = std::filesystem::temp_directory_path();
  // How long an installed service has to answer.
  std::chrono::milliseconds start_wait{std::chrono::seconds(10)};
};

}  // namespace qm
