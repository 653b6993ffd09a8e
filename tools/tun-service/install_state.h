#pragma once

// The stand-in service's files in its state directory (0700): "key.json"
// (the client's key, 0600, the same record as the client's key file),
// "installed.json" ({"core": path}), "serve.pid" (the listener's process),
// "service.log" (the listener's own log: one "action <name>" line per
// request it carried out) and the hosted core's
// "session-config.json". And the two elevated commands:
//
//   --install <install.json>  reads the manifest {"core", "core_sha256",
//       "credentials": {"key": [32]}}, checks the core's digest, stores the
//       key and the core path, restarts the listener (unless
//       "serve_after_install" is false) and exits 0; 2 for a bad manifest,
//       3 for a core whose digest differs.
//   --uninstall  stops the listener, removes the key and the core path,
//       exits 0.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "behaviour.h"
#include "tun_protocol/protocol.h"

namespace qm::standin {

std::filesystem::path key_file(const Behaviour& behaviour);
Result<TunKey> read_installed_key(const Behaviour& behaviour);
// The installed core program, or nothing.
std::optional<std::filesystem::path> installed_core(const Behaviour& behaviour);

int install(const Behaviour& behaviour, const std::filesystem::path& manifest);
int uninstall(const Behaviour& behaviour);

// The listener's pid file, written by serve and removed when it ends.
std::filesystem::path pid_file(const Behaviour& behaviour);

}  // namespace qm::standin
