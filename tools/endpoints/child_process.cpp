#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace qm::tools {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int open_output(const std::filesystem::path& path) {
  if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::vector<std::string> merged_environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto unset = [&](const std::string& prefix) { return entry.starts_with(prefix); };
    if (std::ranges::any_of(options.unset_prefixes, unset)) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, {})) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (running()) stop(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, {});
  }
  return *this;
}

Child::~Child() {
  if (running()) stop(std::chrono::milliseconds(0));
}

Result<Child> Child::spawn(const ChildOptions& options) {
  if (options.argv.empty()) return fail("tools.spawnFailed", "empty argument vector");
  std::vector<std::string> env = merged_environment(options);
  std::vector<char*> argv_ptrs, env_ptrs;
  for (const std::string& a : options.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  argv_ptrs.push_back(nullptr);
  for (const std::string& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);

  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = open_output(options.stdout_file);
  int err_fd = open_output(options.stderr_file);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
    std::string why = std::strerror(errno);
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return fail("tools.spawnFailed", "output files: " + why);
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  int fork_errno = errno;
  for (int fd : {in_fd, out_fd, err_fd}) ::close(fd);
  if (pid < 0) return fail("tools.spawnFailed", std::string("fork: ") + std::strerror(fork_errno));
  Child child;
  child.pid_ = pid;
  return child;
}

bool Child::poll() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(raw);
    return true;
  }
  if (r < 0 && errno != EINTR) {
    status_ = -1;  // not our child any more; nothing left to wait for
    return true;
  }
  return false;
}

std::optional<int> Child::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!poll()) {
    ::kill(pid_, SIGTERM);
    if (!wait_for_exit(grace)) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = decode_status(raw);
    }
  }
  return *status_;
}

Result<RunOutput> run_program(ChildOptions options, std::chrono::milliseconds deadline) {
  TempDir dir("quenmoor-run");
  options.stdout_file = dir.path() / "stdout";
  options.stderr_file = dir.path() / "stderr";
  ASSIGN_OR_RETURN(Child child, Child::spawn(options));
  std::optional<int> status = child.wait_for_exit(deadline);
  if (!status) {
    child.stop(std::chrono::milliseconds(0));
    return fail("tools.runTimedOut", options.argv.front() + " still running after " +
                                         std::to_string(deadline.count()) + " ms");
  }
  RunOutput out;
  out.status = *status;
  out.out = read_file(options.stdout_file).value_or("");
  out.err = read_file(options.stderr_file).value_or("");
  return out;
}

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(static_cast<std::size_t>(std::min<std::uintmax_t>(size, limit)), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

}  // namespace qm::tools
