/*
 * Runs the core program as a child process on a filtered copy of the client's configuration and
 * collects what it prints. start() writes the configuration file, spawns the core and gives each
 * of its two output pipes a reader thread. The readers put lines into one queue under a mutex, and
 * drain_output() empties it from the caller's side.
 */
#include "hosted_core.h"

#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"
#include "platform/child_process.h"

namespace qm::standin {

namespace {

// Once this many lines wait, newer ones are dropped until drain_output() makes room, so a chatty
// core cannot grow the queue without limit.
constexpr std::size_t kMaxQueuedLines = 2000;

class ChildCoreHost final : public CoreHost {
 public:
  ChildCoreHost(std::filesystem::path core, std::filesystem::path state_dir)
      : core_(std::move(core)), state_dir_(std::move(state_dir)) {}
  ~ChildCoreHost() override { stop(); }

  Status start(const Json& config) override {
    // Makes start() a restart too: the old core and its readers are gone before the configuration
    // file is replaced.
    stop();
    Json hosted = config;
    if (hosted.is_object() && hosted.contains("inbounds") && hosted["inbounds"].is_array()) {
      Json kept = Json::array();
      for (const Json& inbound : hosted["inbounds"]) {
        if (inbound.is_object() && inbound.value("type", "") == "tun") {
          push("stand-in: the tun inbound is left out (no network adapter here)");
          continue;
        }
        kept.push_back(inbound);
      }
      hosted["inbounds"] = std::move(kept);
    }
    std::filesystem::path file = state_dir_ / "session-config.json";
    RETURN_IF_ERROR(atomic_write_file(file, dump_json(hosted)));
    platform::PipedLaunch launch{core_, {core_.string(), "run", "-c", file.string()}, std::nullopt};
    Result<std::unique_ptr<platform::ChildProcess>> child = platform::ChildProcess::spawn(launch);
    if (!child) return fail("native.tunCoreNotStarted", child.error().key);
    child_ = std::move(*child);
    // The thread's closure owns the pipe end, so the descriptor lives as long as its reader.
    readers_.emplace_back([this, fd = child_->take_stdout()] { read_lines(fd); });
    readers_.emplace_back([this, fd = child_->take_stderr()] { read_lines(fd); });
    return {};
  }

  // The order matters: clearing readers_ joins the threads, which would block for as long as a
  // living core held its pipes open. Without a child this does nothing much, so repeated calls are
  // fine.
  void stop() override {
    if (child_) {
      (void)child_->kill();
      (void)child_->wait();
    }
    // The pipes end with the child, so the readers finish by themselves.
    readers_.clear();
    child_.reset();
  }

  // Nothing means still running or never started. A core ended by SIGKILL gives "signal: 9"; a
  // failed status query is reported as an end too, by its error key.
  std::optional<std::string> exited() override {
    if (!child_) return std::nullopt;
    Result<std::optional<platform::ExitStatus>> status = child_->try_wait();
    if (!status) return status.error().key;
    if (!*status) return std::nullopt;
    if ((*status)->signalled) return "signal: " + std::to_string((*status)->signal);
    return "exit code: " + std::to_string((*status)->code);
  }

  std::vector<std::string> drain_output() override {
    std::lock_guard lock(lines_mutex_);
    return std::exchange(lines_, {});
  }

 private:
  void push(std::string line) {
    std::lock_guard lock(lines_mutex_);
    if (lines_.size() < kMaxQueuedLines) lines_.push_back(std::move(line));
  }

  // A read may stop in mid-line: "ab\ncd" queues "ab" and holds "cd" back until its newline or the
  // end of the pipe. Converting whole lines keeps a character split between two reads intact.
  void read_lines(const platform::UniqueFd& fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      Result<std::size_t> n = platform::read_some(fd, buffer, sizeof buffer);
      if (!n || *n == 0) break;
      pending.append(buffer, *n);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        push(lossy_utf8(std::string_view(pending).substr(0, end)));
        pending.erase(0, end + 1);
      }
    }
    if (!pending.empty()) push(lossy_utf8(pending));
  }

  std::filesystem::path core_;
  std::filesystem::path state_dir_;
  std::unique_ptr<platform::ChildProcess> child_;
  // The destructor's stop() has to join these first, since the mutex and queue declared below are
  // destroyed before this member.
  std::vector<std::jthread> readers_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

std::unique_ptr<CoreHost> make_child_core_host(std::filesystem::path core, std::filesystem::path state_dir) {
  return std::make_unique<ChildCoreHost>(std::move(core), std::move(state_dir));
}

}  // namespace qm::standin
