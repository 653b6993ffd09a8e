/*
 * Opens links and folders by running a launcher program, and reveals files by asking the file
 * manager over D-Bus first. open_url and open_path end in run, which checks the argument, spawns
 * the program and passes the child to wait_for; reveal_file gets there only when show_items fails.
 * wait_for either reaps the child and judges its exit status or gives it to the child reaper, so a
 * child has one owner at a time.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/child_reaper.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace qm::platform {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kOpenerWait = 3s;

class CommandOpener final : public Opener {
 public:
  CommandOpener(std::filesystem::path program, std::chrono::milliseconds wait)
      : program_(std::move(program)), wait_(wait) {}

  Status open_url(const std::string& url) override { return run(url); }
  // The path is made absolute against the current directory before it is handed over. That also
  // keeps a folder named "-x" usable: it becomes something like "/home/u/-x", which passes the
  // dash check in run.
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
    // Gives null for a path that is not absolute, and reveal_file then falls back to opening the
    // folder. No error is collected here, so error is still null for the call below, as GLib
    // requires.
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
    // The builder copied the string, and the call has finished, so both the URI and our reference
    // to the shared bus can go before the reply is looked at.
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
    if (target.empty() || target.front() == '-') return fail(keys::kOpenUnsupported, name + " refuses the argument");
    SpawnRequest request;
    request.program = program_;
    request.argv = {program_.string(), target};
    // Lets a bare name such as "xdg-open" be found on PATH.
    request.search_path = true;
    Result<ProcessId> pid = spawn_process(request);
    // Keeps the key of the spawn error and only puts the program's name in front of its detail.
    if (!pid) return fail(Error{pid.error().key, fmt::format("start {}: {}", name, pid.error().detail)});
    return wait_for(*pid, name);
  }

  Status wait_for(ProcessId pid, const std::string& name) {
    // Our unreaped child: the number is still ours, so the handle is the
    // very process.
    if (Result<ProcessWatch> watch = ProcessWatch::open(pid)) (void)watch->wait_for_exit(wait_);
    // The result of the wait is ignored because waitpid alone decides. WNOHANG makes it return 0
    // for a child that still runs, where a plain waitpid would block beyond wait_.
    int status = 0;
    pid_t done = 0;
    do {
      done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    // Reaped here, so the pid may be reused from now on and must not go to adopt_child.
    if (done == pid) return exit_status(status, name);
    if (done < 0) return {};  // reaped elsewhere: its answer is lost, not a failure
    // Still running: success, and the reaper takes it.
    adopt_child(pid);
    return {};
  }

  // Only a normal exit with code 0 is success. Exit code 3 is reported through
  // exit_code_message(3), a child killed by signal 9 through exit_signal_message(9).
  static Status exit_status(int status, const std::string& name) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    std::string ended = WIFEXITED(status) ? exit_code_message(static_cast<std::uint32_t>(WEXITSTATUS(status)))
                                          : exit_signal_message(WTERMSIG(status));
    return fail_with(keys::kFileOpenFailed, {{"status", Json(ended)}}, name + " failed");
  }

  std::filesystem::path program_;
  std::chrono::milliseconds wait_;
};

}  // namespace

std::unique_ptr<Opener> make_opener(std::filesystem::path program, std::chrono::milliseconds wait) {
  return std::make_unique<CommandOpener>(std::move(program), wait);
}

std::unique_ptr<Opener> make_system_opener() { return make_opener("xdg-open", kOpenerWait); }

}  // namespace qm::platform
