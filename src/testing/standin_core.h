#pragma once

// For tests: the stand-in proxy core started as our child through the
// client's own start path, with a behaviour file and a record file in a
// fresh directory. The destructor kills and reaps a core still running.
// Test-only; production code never includes it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log_buffer.h"
#include "connection/controller.h"
#include "connection/connection_record.h"
#include "connection/core_process.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm::test {

inline constexpr std::string_view kBehaviourVar = "QUENMOOR_CORE_BEHAVIOUR";
inline constexpr std::string_view kRecordVar = "QUENMOOR_CORE_RECORD";

// A configuration the stand-in serves: the mixed inbound on `proxy_port`, a
// selector "select" (direct, n1) and the automatic group, and the controller
// options the client writes.
inline Json standin_config(std::uint16_t proxy_port, const ControllerAccess& access) {
  Json config = {
      {"log", {{"level", "info"}, {"timestamp", true}}},
      {"inbounds",
       Json::array({{{"listen", "127.0.0.1"}, {"listen_port", proxy_port}, {"tag", "mixed-in"}, {"type", "mixed"}}})},
      {"outbounds", Json::array({{{"outbounds", {"direct", "n1"}}, {"tag", "select"}, {"type", "selector"}},
                                 {{"tag", "direct"}, {"type", "direct"}},
                                 {{"tag", "n1"}, {"type", "direct"}},
                                 {{"outbounds", {"n1", "direct"}}, {"tag", "__velmora_auto__"}, {"type", "urltest"}}})},
      {"route", {{"final", "select"}}}};
  set_controller_options(access, config);
  return config;
}

// Our own environment with each of `files` named by its variable instead
// of whatever value that variable had.
inline std::vector<std::string> standin_environment(
    const std::vector<std::pair<std::string_view, std::filesystem::path>>& files) {
  std::vector<std::string> env;
  for (std::string& entry : platform::current_environment()) {
    bool replaced = false;
    for (const auto& [name, file] : files) replaced = replaced || entry.starts_with(std::string(name) + "=");
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, file] : files) env.push_back(std::string(name) + "=" + file.string());
  return env;
}

class StandInCore {
 public:
  // Writes the configuration (standin_config, then changed by `edit` when
  // given) and behaviour and starts the core; does not wait for its port.
  explicit StandInCore(const Json& behaviour = Json::object(), std::function<void(Json&)> edit = {})
      : edit_(std::move(edit)) {
    write_file(dir / "behaviour.json", dump_json(behaviour));
    start();
  }

  StandInCore(const StandInCore&) = delete;
  StandInCore& operator=(const StandInCore&) = delete;
  ~StandInCore() { stop(); }

  // Ports are drawn free and let go before the core binds them, so a test
  // running beside it can take one first: a core that ended on a port in use
  // is started again on new ones, a few times.
  Status wait_ready(std::chrono::seconds limit = std::chrono::seconds(15)) {
    for (int attempt = 1;; ++attempt) {
      Status ready = wait_core_port({"127.0.0.1", proxy_port}, limit, slot, std::stop_token());
      if (ready || attempt == 3 || !lost_a_port()) return ready;
      stop();
      slot.reset();
      start();
    }
  }

  platform::ChildProcess& child() { return *slot->local_child(); }

 private:
  void start() {
    auto port = platform::pick_free_loopback_port();
    auto access = reserve_controller_endpoint();
    if (!port || !access) {
      ADD_FAILURE() << "no free loopback port";
      return;
    }
    proxy_port = *port;
    controller = *access;
    config_path = dir / "config.json";
    Json config = standin_config(proxy_port, controller);
    if (edit_) edit_(config);
    write_file(config_path, dump_json(config));
    std::vector<std::string> env =
        standin_environment({{kBehaviourVar, dir / "behaviour.json"}, {kRecordVar, dir / "record.jsonl"}});
    Result<CoreProcess> started = spawn_local_core({test::core_path(), config_path, env}, logs, readers);
    if (!started) {
      ADD_FAILURE() << "core start: " << started.error().describe();
      return;
    }
    slot.emplace(std::move(*started));
  }

  std::function<void(Json&)> edit_;

  bool lost_a_port() const {
    for (const std::string& m : messages()) {
      if (m.find("Address already in use") != std::string::npos) return true;
    }
    return false;
  }

 public:

  // SIGKILL and reap; the pipes then reach their end.
  void stop() {
    if (!slot || !slot->local_child()) return;
    (void)child().kill();
    (void)child().wait();
  }

  // The log's messages without their time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : logs->lines()) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }

  // Waits (with a deadline) until some message satisfies `match`.
  template <class Match>
  bool wait_for_message(Match match, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& m : messages()) {
        if (match(m)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The record file's lines of `event` ("start" or "request").
  std::vector<Json> records(std::string_view event) const {
    std::vector<Json> out;
    std::string text = read_file(dir / "record.jsonl");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = parse_json_strict(std::string_view(text).substr(start, end - start));
      if (line && line->value("event", "") == event) out.push_back(*line);
    }
    return out;
  }

  TempDir dir;
  std::uint16_t proxy_port = 0;
  ControllerAccess controller;
  std::filesystem::path config_path;
  std::shared_ptr<LogBuffer> logs = std::make_shared<LogBuffer>();
  TaskGroup readers;
  std::optional<CoreProcess> slot;
};

}  // namespace qm::test
