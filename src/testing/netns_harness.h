#pragma once

// A private test LAN for discovery, mDNS and scan tests and benchmarks: one
// "switch" network namespace holding a bridge, and one namespace per device
// joined to it by a veth pair whose inner end is "eth0" with an address in
// 10.77.0.0/24. No namespace has a route anywhere else, so nothing sent
// inside can leave the machine. Devices are quenmoor-lan-peer processes run
// with `ip netns exec`. Every name carries this process's id and a counter,
// so parallel tests never meet; the destructor deletes the namespaces
// (which removes their links) and stops the processes.
//
// Needs root and iproute2; make() answers nothing with the reason when the
// namespaces cannot be made, and the caller skips.
//
// Test-only; the library never includes it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "platform/file_read.h"
#include "child_process.h"

namespace qm::lan::fixtures {

class TestLan {
 public:
  struct Device {
    std::string ns;
    std::string ip;
    std::filesystem::path out;
    tools::Child process;
  };

  // Creates the switch and `hosts` device namespaces (10.77.0.1 ...).
  static std::unique_ptr<TestLan> make(int hosts, std::string& why) {
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return nullptr;
    }
    std::string ip = ip_program();
    if (ip.empty()) {
      why = "iproute2 (ip) is not installed";
      return nullptr;
    }
    static std::atomic<int> counter{0};
    std::unique_ptr<TestLan> lan(new TestLan(ip, "qml" + std::to_string(::getpid()) + "x" + std::to_string(counter++)));
    std::string sw = lan->prefix_ + "s";
    if (!lan->run({"netns", "add", sw}, why)) return nullptr;
    lan->namespaces_.push_back(sw);
    if (!lan->run({"-n", sw, "link", "add", "br0", "type", "bridge"}, why) ||
        !lan->run({"-n", sw, "link", "set", "br0", "up"}, why) || !lan->run({"-n", sw, "link", "set", "lo", "up"}, why)) {
      return nullptr;
    }
    for (int h = 1; h <= hosts; ++h) {
      std::string ns = lan->prefix_ + "h" + std::to_string(h);
      std::string inner = "v" + std::to_string(::getpid() % 100000) + "i" + std::to_string(h);
      std::string outer = "v" + std::to_string(::getpid() % 100000) + "o" + std::to_string(h);
      if (!lan->run({"netns", "add", ns}, why)) return nullptr;
      lan->namespaces_.push_back(ns);
      std::string address = "10.77.0." + std::to_string(h);
      if (!lan->run({"-n", ns, "link", "add", inner, "type", "veth", "peer", "name", outer, "netns", sw}, why) ||
          !lan->run({"-n", ns, "link", "set", inner, "name", "eth0"}, why) ||
          !lan->run({"-n", ns, "addr", "add", address + "/24", "dev", "eth0"}, why) ||
          !lan->run({"-n", ns, "link", "set", "eth0", "up"}, why) ||
          !lan->run({"-n", ns, "link", "set", "lo", "up"}, why) ||
          !lan->run({"-n", sw, "link", "set", outer, "master", "br0"}, why) ||
          !lan->run({"-n", sw, "link", "set", outer, "up"}, why)) {
        return nullptr;
      }
      lan->hosts_.push_back(ns);
    }
    return lan;
  }

  ~TestLan() {
    devices_.clear();  // stops the processes first
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
      std::string ignored;
      run({"netns", "del", *it}, ignored);
    }
  }

  // Starts quenmoor-lan-peer in host `h` (1-based) with `args`.
  Device* start(int h, const std::filesystem::path& program, const std::filesystem::path& out,
                std::vector<std::string> args) {
    std::vector<std::string> argv = {ip_, "netns", "exec", hosts_.at(static_cast<std::size_t>(h - 1)), program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    tools::ChildOptions options;
    options.argv = argv;
    options.stdout_file = out;
    Result<tools::Child> child = tools::Child::spawn(options);
    if (!child) return nullptr;
    devices_.push_back(std::make_unique<Device>(
        Device{hosts_[static_cast<std::size_t>(h - 1)], "10.77.0." + std::to_string(h), out, std::move(*child)}));
    return devices_.back().get();
  }

  // The first line of `out` whose "event" is `event` and that `accept`s,
  // waiting up to `deadline` for it to be written.
  template <class Accept>
  static std::optional<Json> wait_line(const std::filesystem::path& out, const std::string& event, Accept accept,
                                       std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      // A device's event log stays small; a torn last line just fails to parse.
      auto bytes = platform::read_regular_file(out, 16u << 20, platform::FinalLink::kFollow);
      for (const std::string& text : split(bytes ? *bytes : std::string(), '\n')) {
        Result<Json> parsed = parse_json_strict(text);
        if (parsed && parsed->is_object() && parsed->value("event", "") == event && accept(*parsed)) return *parsed;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a file another process writes
    }
  }

  static bool lists(const Json& devices_line, const std::string& fingerprint) {
    for (const Json& d : devices_line.at("devices")) {
      if (d.value("fingerprint", "") == fingerprint) return true;
    }
    return false;
  }

 private:
  TestLan(std::string ip, std::string prefix) : ip_(std::move(ip)), prefix_(std::move(prefix)) {}

  static std::string ip_program() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
  }

  bool run(std::vector<std::string> args, std::string& why) const {
    tools::ChildOptions options;
    options.argv = {ip_};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    Result<tools::RunOutput> ran = tools::run_program(options, std::chrono::seconds(20));
    if (ran && ran->status == 0) return true;
    std::ostringstream text;
    text << "ip";
    for (const std::string& a : args) text << ' ' << a;
    text << ": " << (ran ? ran->err : ran.error().describe());
    why = text.str();
    return false;
  }

  std::string ip_;
  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace qm::lan::fixtures
