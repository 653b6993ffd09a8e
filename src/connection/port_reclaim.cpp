/*
 * Frees a TCP port by ending processes that listen on it. The reclaim lists the owners of the
 * port, keeps those that pass the tests of protection, name, program file, record and parent, and
 * hands them to terminate_process. That function applies the protection test again, because it
 * accepts any list of listeners. Both signals are sent only to a process found in a newer listing
 * of the port, so one that has stopped listening is passed over. One ProtectionContext is passed
 * through all the checks of a reclaim.
 */
#include "connection/port_reclaim.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

#include "base/strings.h"
#include "connection/own_core_record.h"
#include "platform/file_read.h"
#include "sidecar/sidecar_locator.h"

namespace qm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::PortListener;

// At one look every 40 ms the gentle phase has at most about 30 rounds and the settling about 20;
// listing the owners takes time too, so there are fewer in practice.
constexpr std::chrono::milliseconds kStep{40};
constexpr std::chrono::milliseconds kGentle{1200};
constexpr std::chrono::milliseconds kSettle{800};

// Entries must be lower case and without ".exe", because they are compared whole with a stem
// brought into that form.
constexpr std::string_view kProtectedStems[] = {
    "csrss",   "lsass",      "system",      "launchd",      "systemd", "wininit", "svchost",
    "winlogon", "quenmoor",  "kernel_task", "loginwindow", "windowserver", "velmora-client",
    "velmora-tun-service", "system idle process", "init", "dbus-daemon", "sshd", "polkitd"};

std::string_view base_name(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Compares the files themselves and not the path texts, so a link to the same file matches. An
// empty path or a failed lookup gives false.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && fs::equivalent(a, b, ec) && !ec;
}

bool still_listening(const PortListener& listener, const std::vector<PortListener>& now) {
  return std::any_of(now.begin(), now.end(), [&](const PortListener& l) { return l.same_process(listener); });
}

// The core of another running instance of this client is that instance's.
bool owned_by_other_instance(platform::ProcessId pid, const ProtectionContext& context) {
  Result<std::string> stat = platform::read_regular_file_or_fail("/proc/" + std::to_string(pid) + "/stat", 4096,
                                                                          platform::FinalLink::kFollow);
  if (!stat) return false;
  // The process name stands in parentheses and may itself hold blanks or ")", so the fields are
  // counted from the last one. "812 (a) b) S 700 1" leaves "S 700 1": the state first, then the
  // parent 700.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> rest = split(trim(std::string_view(*stat).substr(close + 1)), ' ');
  if (rest.size() < 2) return false;
  int parent = std::atoi(rest[1].c_str());
  // A parent of 1 means the starter is gone and init has taken the process over, which is a
  // leftover. Our own child belongs to no other instance either.
  if (parent <= 1 || parent == context.own_pid) return false;
  std::error_code ec;
  return same_file(fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ec), context.own_exe);
}

}  // namespace

// "/opt/Velmora-Core-Git.exe (deleted)" becomes "velmora-core-git" and matches; "velmora-corex"
// does not, as a suffix needs the hyphen. The marker is removed first because it stands behind the
// ".exe".
bool is_own_process_name(std::string_view name) {
  std::string_view base = base_name(name);
  if (base.ends_with(" (deleted)")) base.remove_suffix(10);
  std::string stem = lower_ascii(base);
  if (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
  return stem == "velmora-core" || stem.starts_with("velmora-core-");
}

ProtectionContext current_protection_context() {
  ProtectionContext context;
  context.own_pid = ::getpid();
  context.own_uid = ::getuid();
  std::error_code ec;
  // If the link cannot be read the path stays empty, and same_file matches an empty path with
  // nothing.
  context.own_exe = fs::read_symlink("/proc/self/exe", ec);
  if (Result<fs::path> tun = locate_sidecar(kTunServiceSidecarName)) context.tun_exe = *tun;
  return context;
}

bool is_protected_process(const PortListener& listener, const ProtectionContext& context) {
  if (listener.pid < 5 || listener.pid == context.own_pid) return true;
  if (listener.started.empty() || listener.name.empty()) return true;
  // An unknown owner counts as another user.
  if (!listener.owner || *listener.owner != context.own_uid) return true;
  if (same_file(listener.exe, context.own_exe)) return true;
  if (context.tun_exe && same_file(listener.exe, *context.tun_exe)) return true;
  // "SVCHOST.EXE.exe" ends as "svchost" and is found in the list.
  std::string stem = lower_ascii(base_name(listener.name));
  while (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
  return std::find(std::begin(kProtectedStems), std::end(kProtectedStems), stem) != std::end(kProtectedStems);
}

std::vector<platform::ProcessId> terminate_process(std::uint16_t port, std::string_view listen_address,
                                                   const std::vector<PortListener>& listeners,
                                                   const ProtectionContext& context) {
  // Serves as the memory of who already got SIGTERM, so nobody gets it twice, and as the base of
  // the answer.
  std::vector<platform::ProcessId> signalled;
  if (listeners.empty()) return signalled;
  auto was_signalled = [&](platform::ProcessId pid) {
    return std::find(signalled.begin(), signalled.end(), pid) != signalled.end();
  };

  Clock::time_point gentle_end = Clock::now() + kGentle;
  // The first round always runs, even if the port is already bindable. A listener that shows up
  // only in a later listing gets its SIGTERM then.
  for (;;) {
    std::vector<PortListener> now = platform::list_port_owners(port, listen_address);
    for (const PortListener& listener : listeners) {
      if (is_protected_process(listener, context) || was_signalled(listener.pid)) continue;
      if (!still_listening(listener, now)) continue;
      (void)platform::signal_listener(listener, platform::Signal::kTerminate);
      signalled.push_back(listener.pid);
    }
    if (platform::port_is_bindable(port, listen_address) || Clock::now() >= gentle_end) break;
    std::this_thread::sleep_for(kStep);
  }
  // SIGKILL goes only to those that had SIGTERM before. The port is listed anew for each of them,
  // which keeps the time between the look and the signal short.
  for (const PortListener& listener : listeners) {
    if (is_protected_process(listener, context) || !was_signalled(listener.pid)) continue;
    if (still_listening(listener, platform::list_port_owners(port, listen_address))) {
      (void)platform::signal_listener(listener, platform::Signal::kKill);
    }
  }
  Clock::time_point settle_end = Clock::now() + kSettle;
  while (!platform::port_is_bindable(port, listen_address) && Clock::now() < settle_end) {
    std::this_thread::sleep_for(kStep);
  }

  std::vector<PortListener> after = platform::list_port_owners(port, listen_address);
  if (after.empty()) return signalled;
  std::vector<platform::ProcessId> ended;
  for (platform::ProcessId pid : signalled) {
    // The search cannot miss, since every signalled pid was taken from listeners; that is why the
    // result is dereferenced unchecked.
    auto listener = std::find_if(listeners.begin(), listeners.end(), [&](const PortListener& l) { return l.pid == pid; });
    if (!still_listening(*listener, after)) ended.push_back(pid);
  }
  return ended;
}

std::vector<platform::ProcessId> reclaim_port_from_own_core(std::uint16_t port, std::string_view listen_address,
                                                            const fs::path& core_exe, const fs::path& record_file) {
  if (port < 1024 || platform::port_is_bindable(port, listen_address)) return {};
  // Only what we can prove to be our own leftover: the same program file
  // is not enough (the TUN service hosts the very same core).
  std::optional<OwnCoreRecord> record = read_own_core_record(record_file);
  if (!record) return {};
  ProtectionContext context = current_protection_context();
  std::vector<PortListener> ours;
  for (const PortListener& listener : platform::list_port_owners(port, listen_address)) {
    // The name and protection tests come first, as the record and parent tests read /proc for each
    // process.
    if (is_protected_process(listener, context) || !is_own_process_name(listener.name)) continue;
    if (!same_file(listener.exe, core_exe) || !is_recorded_core(listener.pid, listener.started, *record, record_file) ||
        owned_by_other_instance(listener.pid, context)) {
      continue;
    }
    ours.push_back(listener);
  }
  // With no match the list is empty, and terminate_process returns at once without waiting for the
  // port.
  return terminate_process(port, listen_address, ours, context);
}

}  // namespace qm
