// The client's own share of connect time: from the connect call to
// CONNECTED, minus the time the stand-in core itself needs from its start
// to a listening proxy port (measured in the same run with a tight probe).
// What remains is the client: profile checks, configuration write, the
// port wait's probe rhythm, the egress check against a core that refuses
// every probe (a closed loopback port), and the system proxy write into a
// file-backed store.
//
// Prints the medians of every stage the connect reports ("connection://progress"
// with its elapsed time), the core's own start and the difference (target:
// client share < 50 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "connection/connection.h"
#include "connection/controller.h"
#include "connection/core_process.h"
#include "connection/port_reclaim.h"
#include "connection/system_proxy.h"
#include "host/events.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "platform/tcp.h"
#include "testing/programs.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRounds = 15;

std::string profile_text(std::uint16_t port) {
  qm::Json config = {
      {"inbounds",
       qm::Json::array({{{"listen", "127.0.0.1"}, {"listen_port", port}, {"tag", "mixed-in"}, {"type", "mixed"}}})},
      {"outbounds", qm::Json::array({{{"tag", "direct"}, {"type", "direct"}}})},
      {"route", {{"final", "direct"}}}};
  return qm::dump_json(config);
}

double median_ms(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

// Start of the core to its proxy port accepting, probed every millisecond.
Clock::duration core_listen_time(const fs::path& dir, std::uint16_t port) {
  qm::ControllerAccess access = *qm::reserve_controller_endpoint();
  qm::Json config = qm::parse_json_strict(profile_text(port)).value();
  qm::set_controller_options(access, config);
  (void)qm::atomic_write_file(dir / "direct.json", qm::dump_json(config));
  Clock::time_point start = Clock::now();
  qm::TaskGroup readers;
  auto core = qm::spawn_local_core({qm::test::core_path(), dir / "direct.json", std::nullopt},
                                   std::make_shared<qm::LogBuffer>(), readers);
  if (!core) return Clock::duration::zero();
  Clock::duration listened = Clock::duration::zero();
  while (Clock::now() - start < 10s) {
    auto up = qm::platform::tcp_accepts({"127.0.0.1", port}, 1ms);
    if (up && *up) {
      listened = Clock::now() - start;
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  (void)core->local_child()->kill();
  (void)core->local_child()->wait();
  return listened;
}

// Stage name -> elapsed time at which the connect reported it, per round.
using StageTimes = std::map<std::string, std::vector<Clock::duration>>;

Clock::duration connect_time(const fs::path& dir, std::uint16_t port, StageTimes& stages) {
  (void)qm::atomic_write_file(dir / "config.json", profile_text(port));
  qm::ConnectionDeps deps;
  deps.reclaim_port = qm::reclaim_port_from_own_core;
  deps.core_executable = qm::test::core_path();
  deps.internet_settings =
      std::make_shared<qm::platform::InternetSettingsFile>(dir / "internet-settings.json", qm::atomic_write_file);
  // The egress probes go to a closed loopback port: the core refuses each at
  // once, and nothing is looked up or sent off this machine.
  std::uint16_t closed = *qm::platform::pick_free_loopback_port();
  for (std::string& url : deps.endpoints.egress_check_urls) {
    url = "https://127.0.0.1:" + std::to_string(closed) + "/generate_204";
  }
  auto lock = qm::make_connection_record(std::move(deps));
  {
    qm::LockedConnectionRecord core = lock->lock();
    core->profile_path = dir / "config.json";
    core->proxy_backup_path = dir / "proxy-backup.json";
    core->network.proxy_port = port;
  }
  qm::host::EventHub events;
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, Clock::time_point>> seen;
  events.observe([&](const std::string& name, const qm::Json& payload) {
    if (name != "connection://progress") return;
    std::lock_guard hold(seen_mutex);
    seen.emplace_back(payload.value("stage", std::string()), Clock::now());
  });
  Clock::time_point start = Clock::now();
  qm::Result<qm::OrderedJson> answer = qm::connect_blocking(&events, *lock, qm::ConnectionMode::kSystem);
  Clock::duration took = Clock::now() - start;
  {
    std::lock_guard hold(seen_mutex);
    for (const auto& [stage, at] : seen) stages[stage].push_back(at - start);
  }
  if (!answer) std::fprintf(stderr, "connect failed: %s\n", answer.error().describe().c_str());
  qm::LockedConnectionRecord core = lock->lock();
  (void)qm::stop_connection(*core, false);
  return took;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/qm-bench-connect-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fs::path dir = pattern;

  std::vector<Clock::duration> listens, connects;
  StageTimes stages;
  for (int i = 0; i < kRounds; ++i) {
    std::uint16_t port = *qm::platform::pick_free_loopback_port();
    listens.push_back(core_listen_time(dir, port));
    port = *qm::platform::pick_free_loopback_port();
    connects.push_back(connect_time(dir, port, stages));
  }
  double listen = median_ms(listens);
  double connect = median_ms(connects);
  // The stages in the order the connect passes them.
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [stage, times] : stages) order.emplace_back(median_ms(times), stage);
  std::sort(order.begin(), order.end());
  for (const auto& [at, stage] : order) std::printf("  stage %-28s at %6.1f ms\n", stage.c_str(), at);
  std::printf("connect to CONNECTED (median of %d): %.1f ms\n", kRounds, connect);
  std::printf("stand-in core start to listening:    %.1f ms\n", listen);
  std::printf("client share:                        %.1f ms (target < 50 ms)\n", connect - listen);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
