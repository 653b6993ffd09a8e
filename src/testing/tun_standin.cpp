#include "testing/tun_standin.h"

#include <chrono>
#include <thread>

#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/tcp.h"
#include "testing/programs.h"
#include "tun_client/tun_channel.h"

namespace qm::test {

using namespace std::chrono_literals;

TunStandin::TunStandin(Json behaviour) : key_(new_service_key()) {
  port_ = platform::pick_free_loopback_port().value_or(0);
  std::filesystem::create_directories(dir_ / "client");
  // Needs the port picked above, which it writes into the file.
  set_behaviour(std::move(behaviour));
}

// The directory member is removed only after this body, so the uninstall run still finds its
// files.
TunStandin::~TunStandin() {
  stop();
  tools::ChildOptions options;
  options.argv = {tun_service_path(), "--uninstall"};
  options.env = {environment()};
  (void)tools::run_program(options, 15s);
}

std::vector<std::string> TunStandin::actions() const {
  std::vector<std::string> out;
  // "action start" yields "start"; a log not yet written reads as empty and gives no actions.
  for (const std::string& line : split(read_file(state_dir() / "service.log"), '\n')) {
    if (line.starts_with("action ")) out.push_back(line.substr(7));
  }
  return out;
}

void TunStandin::installed() {
  (void)create_private_directories(state_dir());
  (void)atomic_write_file(state_dir() / "key.json", tun_credentials_json(key_));
  (void)atomic_write_file(state_dir() / "installed.json", dump_json(Json{{"core", core_path()}}));
  (void)write_tun_credentials(client_key_file(), key_);
}

bool TunStandin::start() {
  tools::ChildOptions options;
  options.argv = {tun_service_path(), "--serve"};
  options.env = {environment()};
  Result<tools::Child> child = tools::Child::spawn(options);
  if (!child) return false;
  // Stored before the wait, so a listener that never accepts is still ended by stop().
  listener_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Gives up early when the child has exited.
  while (std::chrono::steady_clock::now() < deadline && listener_.running()) {
    if (platform::tcp_accepts({"127.0.0.1", port_}, 100ms).value_or(false)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void TunStandin::stop() {
  if (listener_.running()) listener_.stop(5s);
}

void TunStandin::set_behaviour(Json behaviour) {
  // Port and state directory override the caller's values, while the delay below is only a
  // default.
  behaviour["port"] = port_;
  behaviour["state_dir"] = state_dir().string();
  if (!behaviour.contains("ready_delay_ms")) behaviour["ready_delay_ms"] = 200;
  (void)atomic_write_file(behaviour_file(), dump_json(behaviour));
}

std::pair<std::string, std::string> TunStandin::environment() const {
  return {"QUENMOOR_TUN_SERVICE_BEHAVIOUR", behaviour_file().string()};
}

std::shared_ptr<TunServiceClient> TunStandin::client() const { return make_tun_service_client(port_); }

}  // namespace qm::test
