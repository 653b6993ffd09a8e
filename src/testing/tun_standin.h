#pragma once

// The stand-in TUN service for tests: a state directory of its own, a port
// the system picked, its behaviour file, and its listener ("--serve") as a
// child of the test. `installed()` puts the key and the core path in place
// as an install would; tests of the installation go through the stand-in's
// "--install" instead. The destructor stops the listener it started and runs
// "--uninstall", which stops a listener an install started; either ends a
// hosted core with it. Test-only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "child_process.h"
#include "testing/temp_dir.h"
#include "tun_client/tun_service.h"

namespace qm::test {

class TunStandin {
 public:
  // `behaviour`: the knobs besides port and state directory (README of the stand-in).
  explicit TunStandin(Json behaviour = Json::object());
  ~TunStandin();
  TunStandin(const TunStandin&) = delete;
  TunStandin& operator=(const TunStandin&) = delete;

  // Writes the key (service side and the client's key file) and the core.
  void installed();
  // Starts the listener and waits (10 s at most) until it accepts.
  bool start();
  void stop();
  // The actions the listener carried out, in order ("start", "heartbeat", ...).
  std::vector<std::string> actions() const;
  // Rewrites the behaviour file with `behaviour` (port and state kept);
  // the running listener reads it for every connection.
  void set_behaviour(Json behaviour);

  // The variable that points the stand-in at this behaviour file.
  std::pair<std::string, std::string> environment() const;
  std::shared_ptr<TunServiceClient> client() const;
  std::filesystem::path behaviour_file() const { return dir_ / "behaviour.json"; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }
  std::filesystem::path client_key_file() const { return dir_ / "client" / "tun-service.json"; }
  std::uint16_t port() const { return port_; }
  const TunKey& key() const { return key_; }
  int listener_pid() const { return listener_.pid(); }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  TunKey key_{};
  tools::Child listener_;
};

}  // namespace qm::test
