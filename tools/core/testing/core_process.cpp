/*
 * Runs a program as a child process and provides the loopback sockets to reach it. ChildProcess
 * passes its options to tools::Child, which owns the pid and reaps it, while the output lands in
 * two files that are read back on demand. start_core returns right after the spawn, so a caller
 * that needs the port follows it with wait_for_port, which polls until the port answers, the child
 * ends or time runs out.
 */
#include "testing/core_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/tcp.h"
#include "testing/core_fixture.h"

namespace qm::core::testing {

std::filesystem::path core_binary() { return VELMORA_CORE_PATH; }

std::string TempDir::write(const std::string& name, const std::string& text) const {
  auto full = path() / name;
  // The stream is a temporary, so the file is flushed and closed before the path is returned. An
  // existing file is overwritten.
  std::ofstream(full, std::ios::binary) << text;
  return full.string();
}

std::string read_file(const std::filesystem::path& path) { return tools::read_file(path).value_or(""); }

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args, Env env,
                           const std::filesystem::path& dir) {
  // Shared by the whole test process, so children started in one directory get separate files:
  // stdout-1.txt, then stdout-2.txt.
  static int counter = 0;
  ++counter;
  stdout_path_ = dir / ("stdout-" + std::to_string(counter) + ".txt");
  stderr_path_ = dir / ("stderr-" + std::to_string(counter) + ".txt");
  tools::ChildOptions options;
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.unset_prefixes = {"QUENMOOR_CORE_"};
  options.stdout_file = stdout_path_;
  options.stderr_file = stderr_path_;
  // A failed spawn leaves child_ without a pid: started() is then false, wait_exit() answers
  // nothing and stop() answers -1.
  if (auto spawned = tools::Child::spawn(options)) child_ = std::move(*spawned);
}

ChildProcess::~ChildProcess() {
  if (started()) stop();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) { return child_.wait_for_exit(limit); }

int ChildProcess::stop() { return child_.stop(5000ms); }

std::string ChildProcess::stdout_text() const { return read_file(stdout_path_); }
std::string ChildProcess::stderr_text() const { return read_file(stderr_path_); }

ChildProcess start_core(const std::string& mode, const std::string& config_path, const std::filesystem::path& dir,
                        ChildProcess::Env env) {
  // The class can be neither copied nor moved; returning a temporary builds it directly in the
  // caller's variable.
  return ChildProcess(core_binary(), {mode, "-c", config_path}, std::move(env), dir);
}

std::uint16_t free_port() { return platform::pick_free_loopback_port().value_or(0); }

int listen_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves port 0, which lets the kernel choose one at bind; getsockname below reads the
  // choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port, std::chrono::seconds receive_limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  timeval limit{static_cast<time_t>(receive_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_accepts(std::uint16_t port) { return platform::tcp_accepts({"127.0.0.1", port}, 200ms).value_or(false); }

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit, ChildProcess* child) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(port)) return true;
    // The optional says whether the child has ended, so an exit code of 0 stops the wait as well.
    if (child != nullptr && child->wait_exit(0ms)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace qm::core::testing
