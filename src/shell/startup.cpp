#include "shell/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "checks/check_runs.h"
#include "checks/checks_commands.h"
#include "connection/connection_lifetime.h"
#include "connection/connection_view.h"
#include "connection/own_core_record.h"
#include "connection/supervisor.h"
#include "updates/app_install.h"
#include "updates/app_update.h"
#include "desktop/desktop.h"
#include "desktop/tray_speed.h"
#include "lan_service/service_defaults.h"
#include "lan_commands/lan_transfer.h"
#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "settings/network_settings.h"
#include "settings/proxy_backup.h"
#include "shell/app_context.h"
#include "shell/logging.h"
#include "subscriptions/custom_rules.h"
#include "subscriptions/provider_cache.h"
#include "subscriptions/subscriptions_store.h"
#include "traffic/traffic_commands.h"
#include "traffic/traffic_state.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr host::WindowGeometry kSetupMinSize{820, 650};
constexpr host::WindowGeometry kSetupSize{960, 670};

// The LAN sharing state with its defaults (alias from the host name,
// Downloads as receive directory, port 53317, the laptop flag), or kept on
// loopback for tests; the service itself opens on first use.
void prepare_lan_state(host::App& app, const platform::AppDirs& dirs, const fs::path& lan_dir) {
  lan::LanServiceConfig config = lan::default_lan_config(lan_dir, lan::read_machine_facts());
  // Received files never land among the client's own files.
  for (const fs::path& own : {dirs.settings, dirs.data, dirs.logs, dirs.cache, dirs.runtime}) {
    config.private_dirs.push_back(own);
  }
  lan::LanServiceOptions options;
  // The service's coroutines run on the runtime's io thread, and what they
  // do on files and the store on the blocking pool, never on that thread.
  options.io = &app.runtime().io();
  options.blocking = app.runtime().blocking().get_executor();
  if (const char* loopback = std::getenv(lan::kLoopbackLanVariable.data()); loopback && *loopback) {
    lan::apply_loopback_lan(config, options);
  }
  app.manage(std::make_shared<lan::LanTransferState>(std::move(config), std::move(options)));
}

// The tray's speed display reads the traffic state; the traffic area's own
// follower starts, replaces and stops the stream task, so following an
// endpoint here asks nothing more of it.
class TrafficStateFeed final : public desktop::TrafficFeed {
 public:
  explicit TrafficStateFeed(std::shared_ptr<traffic::TraySpeedState> state) : state_(std::move(state)) {}
  void follow(const std::optional<ControllerAccess>&) override {}
  desktop::TrafficReading reading() override {
    if (!state_) return {};
    Result<std::optional<traffic::Speed>> speed = traffic::read_tray_speed(*state_);
    if (!speed) return {};
    if (!*speed) return desktop::TrafficReading{true, std::nullopt, {}};
    // The traffic state has already dropped stale samples.
    return desktop::TrafficReading{true, desktop::Speed{(*speed)->up, (*speed)->down}, std::chrono::steady_clock::now()};
  }

 private:
  std::shared_ptr<traffic::TraySpeedState> state_;
};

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

// When an update was just swapped in, this start is its new client and its
// trial begins now; leftovers of an install cut short go either way.
void begin_update_trial_if_new(host::App& app, const fs::path& data_dir) {
  std::shared_ptr<desktop::UpdaterConfig> updater = app.state().get<desktop::UpdaterConfig>();
  if (!updater) return;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (desktop::start_update_trial(data_dir, platform::launched_executable().parent_path(), updater->current_version,
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0)))) {
    spdlog::info("the update to {} starts its trial", updater->current_version);
  }
}

// The watchdog, then the connection's own set-up (connection_lifetime.h).
void prepare_core(const SetupContext& context, const fs::path& data_dir) {
  watchdog::WatchdogLaunch launch;
  launch.args = context.args;
  launch.headless = context.headless;
  std::optional<std::string> supervisor_failure;
  if (Result<watchdog::WatchdogLink> link = watchdog::spawn_watchdog(data_dir, launch)) {
    context.exit_marker->attach(std::move(*link));
  } else {
    supervisor_failure = link.error().text();
  }
  ConnectionFiles files{data_dir / kConnectionIntentFile, data_dir / kProxyBackupFileName,
                        data_dir / "tun-service.json", data_dir / kNetworkSettingsFile, data_dir / kOwnCoreRecordFile};
  prepare_connection(*context.record, files, supervisor_failure);
}

}  // namespace

bool lan_autostart_enabled(SettingsStore* settings) {
  if (!settings) return false;
  Result<std::optional<Json>> prefs = settings_store_get(*settings, "preferences");
  if (!prefs || !*prefs || !(*prefs)->is_object()) return false;
  auto flag = (*prefs)->find("lanAutostart");
  return flag != (*prefs)->end() && flag->is_boolean() && flag->get<bool>();
}

std::size_t remove_stale_temporary_files(const platform::AppDirs& dirs, const fs::path& autostart) {
  std::size_t removed = 0;
  for (const fs::path& dir : {dirs.data, dirs.settings, dirs.settings / "lan", dirs.logs, dirs.runtime,
                              dirs.data / kProviderCacheDirName, dirs.data / kRuleSourcesDir,
                              dirs.data / kSubscriptionSourcesDir}) {
    removed += qm::remove_stale_temporary_files(dir);
  }
  // Other programs write their own entries beside ours.
  removed += qm::remove_stale_temporary_files(autostart, kSharedFolderLeftoverAge);
  return removed;
}

Status app_setup(host::App& app, const SetupContext& context) {
  log_test_overrides();
  if (std::size_t removed = remove_stale_temporary_files(context.dirs, platform::autostart_dir())) {
    spdlog::info("removed {} temporary files left by an interrupted write", removed);
  }
  // Opened here, after the single-instance check: loading rewrites the file,
  // and a later start must never touch what the running instance owns.
  std::shared_ptr<SettingsStore> settings = load_settings_store(context.dirs.settings / kSettingsFileName);
  app.manage(settings);
  RETURN_IF_ERROR(create_private_directories(context.dirs.settings / "lan"));
  prepare_lan_state(app, context.dirs, context.dirs.settings / "lan");
  if (lan_autostart_enabled(settings.get())) lan::spawn_lan_autostart(app);

  size_main_window(app);

  fs::path data_dir = context.dirs.data;
  RETURN_IF_ERROR(create_private_directories(data_dir));
  // Before the watchdog starts: a crash of this start is judged by it.
  begin_update_trial_if_new(app, data_dir);
  prepare_core(context, data_dir);

  spawn_connection_supervisor(app, context.record);
  RETURN_IF_ERROR(desktop::build_tray_menu(app, context.dirs.settings));
  RETURN_IF_ERROR(desktop::load_shortcut_config(app, data_dir));
  std::shared_ptr<PublishedConnection> connection = app.state().get<PublishedConnection>();
  traffic::start_tray_speed(app, connection);
  desktop::start_tray_speed(app, connection,
                            std::make_shared<TrafficStateFeed>(app.state().get<traffic::TraySpeedState>()));
  // What runs right before an update's installer ends the client.
  std::shared_ptr<watchdog::ExitMarker> exit_marker = context.exit_marker;
  std::shared_ptr<probing::ProbeRegistry> probes = app.state().get<probing::ProbeRegistry>();
  std::shared_ptr<probing::ProbeWorkers> probe_workers = app.state().get<probing::ProbeWorkers>();
  app.manage(std::make_shared<desktop::UpdateExitHook>(desktop::UpdateExitHook{
      [exit_marker] { return exit_marker->mark_normal_exit(); },
      [probes, probe_workers] { probing::shutdown_probing(probes.get(), probe_workers.get()); }}));
  // The set-up finished: an update on trial has started, and a later crash
  // is no longer a reason to put the previous client back.
  if (std::optional<std::string> trial = desktop::end_update_trial(data_dir)) {
    spdlog::info("the update to {} started", trial->empty() ? "a new version" : *trial);
  }
  traffic::new_connections_watch(app, connection);
  return {};
}

void handle_exit(watchdog::ExitMarker* exit_marker, ConnectInterrupt* interrupt, ConnectionRecordLock* record, probing::ProbeRegistry* probes,
                 probing::ProbeWorkers* probe_workers) {
  if (exit_marker) {
    if (Status marked = exit_marker->mark_normal_exit(); !marked) {
      spdlog::error("Could not mark normal client exit: {}", marked.error().text());
    }
  }
  probing::shutdown_probing(probes, probe_workers);
  if (interrupt) interrupt->raise();
  if (record) stop_connection_at_exit(*record);
}

void run_event_handler(host::App& app, host::RunEvent event) {
  if (event != host::RunEvent::kExitRequested && event != host::RunEvent::kExit) return;
  const host::StateStore& state = app.state();
  checks::shutdown_checks(state.get<checks::UnlockChecks>().get());
  handle_exit(state.get<watchdog::ExitMarker>().get(), state.get<ConnectInterrupt>().get(), managed_connection(state).get(),
              state.get<probing::ProbeRegistry>().get(), state.get<probing::ProbeWorkers>().get());
  // The connection is stopped and the interrupt raised, so no restart can
  // start any more; the threads end while the application still exists.
  if (std::shared_ptr<ConnectionSupervisor> supervisor = state.get<ConnectionSupervisor>()) supervisor->stop();
  // The speed display posts to the event loop: it stops while the loop
  // still exists.
  if (std::shared_ptr<desktop::TraySpeedTask> speed = state.get<desktop::TraySpeedTask>()) speed->stop();
  traffic::stop_traffic_tasks(state);
  // The event bridge emits through the application: it ends first.
  lan::stop_lan(state);
}

}  // namespace qm
