#include "platform/opener.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/posix_util.h"

extern char** environ;

namespace qm::platform {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kOpenerWait = 3s;

// Children that outlived their caller's wait. One thread polls them until
// none is left and then ends; it owns nothing but this leaked singleton, so
// it is safe to leave running at exit.
class LateReaper {
 public:
  static LateReaper& instance() {
    static LateReaper* reaper = new LateReaper();
    return *reaper;
  }

  void adopt(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.push_back(pid);
    if (running_) return;
    running_ = true;
    std::thread([this] { run(); }).detach();
  }

 private:
  void run() {
    for (;;) {
      std::this_thread::sleep_for(500ms);
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;  // reaped, or no longer our child
      });
      if (pids_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

// Standard streams on /dev/null, nothing else inherited, and the signal
// state a fresh program expects. 0, or the error of the first failing step.
int prepare(SpawnSetup& setup) {
  int rc = posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
  if (rc == 0) rc = setup.reset_signals();
  return rc;
}

class CommandOpener final : public Opener {
 public:
  CommandOpener(std::filesystem::path program, std::chrono::milliseconds wait)
      : program_(std::move(program)), wait_(wait) {}

  Status open_url(const std::string& url) override { return run(url); }
  Status open_path(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec) return fail(ec.message());
    return run(absolute.string());
  }
  Status reveal_file(const std::filesystem::path& file) override {
    if (show_items(file)) return {};
    return open_path(file.parent_path());
  }

 private:
  // The file manager's own "show this file" over the session bus, for at
  // most a few seconds. False when there is no bus or nobody answers.
  static bool show_items(const std::filesystem::path& file) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return false;
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) {
      g_object_unref(bus);
      return false;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        &error);
    g_free(uri);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  Status run(const std::string& target) {
    std::string name = program_.filename().string();
    // xdg-open has no "--": a leading dash would be read as an option.
    if (target.empty() || target.front() == '-') return fail(fmt::format("{} refuses the argument", name));
    SpawnSetup setup;
    if (int rc = prepare(setup); rc != 0) return fail(fmt::format("failed to start {}: {}", name, os_error_text(rc)));
    std::string program = program_.string();
    std::vector<char*> argv = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for a bare name and runs a path as given.
    int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (rc != 0) return fail(fmt::format("failed to start {}: {}", name, os_error_text(rc)));
    return wait_for(pid, name);
  }

  Status wait_for(pid_t pid, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) return exit_status(status, name);
      if (done < 0 && errno != EINTR) return {};  // reaped elsewhere: its answer is lost, not a failure
      if (std::chrono::steady_clock::now() >= deadline) {
        LateReaper::instance().adopt(pid);
        return {};
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  static Status exit_status(int status, const std::string& name) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return fail(fmt::format("{} exited with status {}", name, WEXITSTATUS(status)));
    return fail(fmt::format("{} ended by signal {}", name, WTERMSIG(status)));
  }

  std::filesystem::path program_;
  std::chrono::milliseconds wait_;
};

}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<CommandOpener>("xdg-open", kOpenerWait); }

std::unique_ptr<Opener> make_opener_for_testing(std::filesystem::path program, std::chrono::milliseconds wait) {
  return std::make_unique<CommandOpener>(std::move(program), wait);
}

}  // namespace qm::platform
