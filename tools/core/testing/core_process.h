#pragma once

// Test helpers: the built velmora-core as a child process, temporary
// directories and loopback port waits, on top of the stand-in programs'
// shared process helpers. Every child is ended by its owner's destructor
// (SIGTERM, then SIGKILL after a bounded wait).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace qm::core::testing {

using namespace std::chrono_literals;

std::filesystem::path core_binary();

class TempDir : public tools::TempDir {
 public:
  TempDir() : tools::TempDir("velmora-core-test") {}
  // Writes `text` to `name` inside the directory; answers the full path.
  std::string write(const std::string& name, const std::string& text) const;
};

// The whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts the program with `args` (without argv[0]); stdout and stderr go to
  // files in `dir`, stdin is /dev/null. The test environment's
  // QUENMOOR_CORE_* variables are not inherited; `env` adds variables.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, Env env,
               const std::filesystem::path& dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  bool started() const { return child_.pid() > 0; }
  // The exit code (128 + signal when killed), or nothing while it runs past `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after 5 s; answers the exit code.
  int stop();
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  tools::Child child_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// `velmora-core <mode> -c <config>`.
ChildProcess start_core(const std::string& mode, const std::string& config_path, const std::filesystem::path& dir,
                        ChildProcess::Env env = {});

// A port that was free a moment ago.
std::uint16_t free_port();

// A listening socket on an ephemeral 127.0.0.1 port, which goes to `port`.
int listen_loopback(int backlog, std::uint16_t& port);

// A blocking connection to 127.0.0.1:port whose reads give up after
// `receive_limit`; -1 when the connection was refused.
int connect_loopback(std::uint16_t port, std::chrono::seconds receive_limit);

// True once 127.0.0.1:port accepts a connection; false at the deadline or
// when `child` exits first.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit, ChildProcess* child = nullptr);

// Whether 127.0.0.1:port accepts a connection right now.
bool port_accepts(std::uint16_t port);

}  // namespace qm::core::testing
