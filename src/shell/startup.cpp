#include "shell/startup.h"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/messages.h"
#include "connection/connection.h"
#include "connection/supervisor.h"
#include "connection/system_proxy.h"
#include "desktop/app_update.h"
#include "desktop/desktop.h"
#include "desktop/tray_speed.h"
#include "platform/atomic_file.h"
#include "settings/network_settings.h"
#include "settings/proxy_backup.h"
#include "shell/app_context.h"
#include "shell/logging.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr host::WindowGeometry kSetupMinSize{820, 650};
constexpr host::WindowGeometry kSetupSize{960, 670};

// ---- Seams: each stands for a step whose subsystem is not built yet and
// does nothing until that subsystem replaces it. ----

// LAN transfer engine: registers the LanTransferState with the LAN sharing
// defaults (alias from the host name, Downloads as receive directory, port
// 53317, the laptop flag) for the LAN data directory.
void prepare_lan_state(host::App&, const fs::path&) {}
// LAN transfer engine: starts the LAN sharing service in the background.
void spawn_lan_autostart(host::App&) {}
// Traffic: the core's traffic samples the tray's speed display shows; until
// the traffic stream is wired in, the display follows the endpoint only.
std::shared_ptr<desktop::TrafficFeed> make_traffic_feed(host::App&) {
  return std::make_shared<desktop::FollowOnlyTrafficFeed>();
}
// Connections: the connections watcher.
void new_connections_watch(host::App&, std::shared_ptr<CoreLock>) {}
// Probing: no new probe session starts and a running one is stopped.
void shutdown_probe() {}

void size_main_window(host::App& app) {
  std::shared_ptr<host::Window> main = app.window(kMainWindowLabel);
  if (!main) return;
  // The page sets its own sizes and shows the window once it has laid
  // itself out; these hold until then. Failures change nothing that matters.
  (void)main->request(host::WindowRequest::kHide);
  (void)main->set_resizable(true);
  (void)main->set_min_size(kSetupMinSize);
  (void)main->set_size(kSetupSize);
}

// The steps that run under the Core lock.
void prepare_core(const SetupContext& context, const fs::path& data_dir) {
  CoreGuard core = lock_core_state(*context.core);
  append_log(*core, "log.logRetention");
  core->intent_path = data_dir / kConnectionIntentFile;

  watchdog::WatchdogLaunch launch;
  launch.args = context.args;
  launch.headless = context.headless;
  if (Result<watchdog::WatchdogLink> link = watchdog::spawn_watchdog(data_dir, launch)) {
    context.guard->attach(std::move(*link));
  } else {
    report_supervisor_failure(*core, link.error().key);
  }

  core->proxy_backup_path = data_dir / kProxyBackupFileName;
  core->tun_key_path = data_dir / "tun-service.json";
  if (Status restored = restore_system_proxy(*core); !restored) append_log(*core, restored.error().key);
  Result<NetworkSettings> network = read_network_settings(data_dir / kNetworkSettingsFile);
  if (!network) {
    append_log(*core, network.error().key);
  } else {
    core->network = std::move(*network);
  }
}

std::atomic<int> g_pending_lookups{0};

bool lookup_host(const std::string& host) {
  // The resolver reads an empty name as "this machine" and would answer yes.
  if (host.empty()) return false;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "443", ec);
  return !ec && !results.empty();
}

}  // namespace

void report_supervisor_failure(Core& core, const std::string& error) {
  append_log(core, message_with_values("recovery.supervisorFailed", {{"error", Json(error)}}));
}

bool lan_autostart_enabled(SettingsStore* settings) {
  if (!settings) return false;
  Result<std::optional<Json>> prefs = settings_store_get(*settings, "preferences");
  if (!prefs || !*prefs || !(*prefs)->is_object()) return false;
  auto flag = (*prefs)->find("lanAutostart");
  return flag != (*prefs)->end() && flag->is_boolean() && flag->get<bool>();
}

Status app_setup(host::App& app, const SetupContext& context) {
  log_test_overrides();
  // Opened here, after the single-instance check: loading rewrites the file,
  // and a later start must never touch what the running instance owns.
  std::shared_ptr<SettingsStore> settings = load_settings_store(context.dirs.settings / kSettingsFileName);
  app.manage(settings);
  RETURN_IF_ERROR(create_private_directories(context.dirs.settings / "lan"));
  prepare_lan_state(app, context.dirs.settings / "lan");
  if (lan_autostart_enabled(settings.get())) spawn_lan_autostart(app);

  size_main_window(app);

  fs::path data_dir = context.dirs.data;
  RETURN_IF_ERROR(create_private_directories(data_dir));
  prepare_core(context, data_dir);

  spawn_connection_supervisor(app, context.core);
  RETURN_IF_ERROR(desktop::build_tray_menu(app, context.dirs.settings));
  RETURN_IF_ERROR(desktop::load_shortcut_config(app, data_dir));
  desktop::start_tray_speed(app, context.core, make_traffic_feed(app));
  // What runs right before an update's installer ends the client.
  std::shared_ptr<watchdog::Guard> guard = context.guard;
  app.manage(std::make_shared<desktop::UpdateExitHook>(
      desktop::UpdateExitHook{[guard] { return guard->mark_normal_exit(); }, shutdown_probe}));
  new_connections_watch(app, context.core);
  return {};
}

void handle_exit(watchdog::Guard* guard, ConnectInterrupt* interrupt, CoreLock* core) {
  if (guard) {
    if (Status marked = guard->mark_normal_exit(); !marked) {
      spdlog::error("Could not mark normal client exit: {}", marked.error().key);
    }
  }
  shutdown_probe();
  if (interrupt) interrupt->raise();
  if (!core) return;
  CoreGuard locked = core->lock();
  // A holder that failed left the record in some state; stopping is still
  // the best thing to do with it, only the guard release is left out.
  (void)stop_connection(*locked, !locked.poisoned());
}

void run_event_handler(host::App& app, host::RunEvent event) {
  if (event != host::RunEvent::kExitRequested && event != host::RunEvent::kExit) return;
  const host::StateStore& state = app.state();
  handle_exit(state.get<watchdog::Guard>().get(), state.get<ConnectInterrupt>().get(), state.get<CoreLock>().get());
  // The connection is stopped and the interrupt raised, so no restart can
  // start any more; the thread ends while the application still exists.
  if (std::shared_ptr<ConnectionSupervisor> supervisor = state.get<ConnectionSupervisor>()) supervisor->stop();
  // The speed display posts to the event loop: it stops while the loop
  // still exists.
  if (std::shared_ptr<desktop::TraySpeedTask> speed = state.get<desktop::TraySpeedTask>()) speed->stop();
}

std::future<bool> start_host_lookup(std::string host) {
  std::promise<bool> answer;
  std::future<bool> future = answer.get_future();
  if (g_pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    g_pending_lookups.fetch_sub(1);
    answer.set_value(false);
    return future;
  }
  // The thread owns everything it touches, so it may outlive the caller.
  auto task = [host = std::move(host), answer = std::move(answer)]() mutable {
    bool found = lookup_host(host);
    g_pending_lookups.fetch_sub(1);
    answer.set_value(found);
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // No thread: the task was not moved from, and nobody else will answer.
    g_pending_lookups.fetch_sub(1);
    spdlog::warn("host look-up thread not started: {}", e.what());
    std::promise<bool> refused;
    refused.set_value(false);
    return refused.get_future();
  }
  return future;
}

}  // namespace qm
