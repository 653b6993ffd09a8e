#pragma once

// The stand-in service's CoreHost: the installed core program as a child of
// the service, started with "run -c <state dir>/session-config.json". The
// stand-in creates no network adapter, so the configuration's "tun" inbounds
// are left out (and a line says so); everything else reaches the core as the
// client sent it, so traffic through the core's own inbounds really flows.

#include <filesystem>
#include <memory>

#include "service_state.h"

namespace qm::standin {

std::unique_ptr<CoreHost> make_child_core_host(std::filesystem::path core, std::filesystem::path state_dir);

}  // namespace qm::standin
