#include "shell/app_run.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <spdlog/spdlog.h>

#include "base/strings.h"
#include "connection/connection_commands.h"
#include "connection/connection_lifetime.h"
#include "connection/port_reclaim.h"
#include "updates/app_install.h"
#include "updates/app_update.h"
#include "desktop/desktop.h"
#include "desktop/desktop_commands.h"
#include "updates/resources_component.h"
#include "host/components.h"
#include "host/deep_link.h"
#include "host/desktop_plugins.h"
#include "host/headless_window.h"
#include "host/single_instance.h"
#include "host/webkit_window.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_frame.h"
#include "net/endpoints.h"
#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/file_dialog.h"
#include "platform/file_read.h"
#include "platform/internet_settings.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "checks/checks_commands.h"
#include "platform/fd_limit.h"
#include "probing/probing_commands.h"
#include "settings/network_settings.h"
#include "settings/profile.h"
#include "settings/settings_store.h"
#include "shell/app_context.h"
#include "shell/command_registry.h"
#include "shell/crash_recovery.h"
#include "shell/log_commands.h"
#include "shell/logging.h"
#include "shell/restart.h"
#include "shell/shell_commands.h"
#include "shell/startup.h"
#include "shell/watchdog.h"
#include "shell/window_state.h"
#include "sidecar/sidecar_locator.h"
#include "subscriptions/subscription_fetch.h"
#include "subscriptions/subscriptions_commands.h"
#include "system_tools/port_commands.h"
#include "system_tools/system_tools.h"
#include "system_tools/system_tools_commands.h"
#include "traffic/traffic_commands.h"

namespace qm {

namespace {

// The instance is per user and per data folder, so test runs with their own
// folder never meet the user's client.
std::string instance_name(const platform::AppDirs& dirs) {
  std::string data = dirs.data.string();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a: a short stable name, not a secret
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return "instance-" + to_hex(std::string(reinterpret_cast<const char*>(&h), sizeof h));
}

// Where a headless instance keeps its window address (token included): in
// the private runtime folder, so only the user can read it, and per data
// folder like the instance itself. A later start prints it, since a
// relaunch by the watchdog prints to nowhere.
std::filesystem::path address_file(const platform::AppDirs& dirs) {
  return dirs.runtime / (instance_name(dirs) + ".address");
}
constexpr std::size_t kAddressFileLimit = 4096;

// A later headless start shows the user where the running instance is.
void print_running_address(const std::filesystem::path& file) {
  auto text = platform::read_regular_file(file, kAddressFileLimit);
  if (!text) {
    spdlog::warn("the running instance left no address: {}", text.error().text);
    return;
  }
  std::fputs(text->c_str(), stdout);
  std::fflush(stdout);
}

// The outside addresses the client checks against; a test may replace them.
// A bad replacement file is logged and the built-in addresses stay.
Endpoints load_endpoints_or_defaults() {
  Result<Endpoints> loaded = load_endpoints();
  if (loaded) return *loaded;
  spdlog::error("endpoints file ignored: {}", loaded.error().describe());
  return Endpoints{};
}

// The framework components, in the order they start and see run events.
void add_components(host::AppBuilder& builder, const platform::AppDirs& dirs, const RunOptions& options,
                    const std::shared_ptr<platform::Notifier>& notifier,
                    const std::shared_ptr<platform::FileDialog>& dialog) {
  // Started at login, the client comes up minimised to the tray.
  auto autostart = std::shared_ptr<platform::Autostart>(platform::make_xdg_autostart(
      {.id = kAppIdentifier, .name = "Quenmoor", .executable = platform::current_executable(),
       .args = {std::string(platform::kStartMinimizedFlag)}},
      platform::autostart_dir()));
  host::HandedOverCallback handed_over;
  if (options.headless) handed_over = [file = address_file(dirs)] { print_running_address(file); };
  builder.component(std::make_unique<host::SingleInstanceComponent>(dirs.runtime, instance_name(dirs), options.args,
                                                                    on_second_instance, std::move(handed_over)))
      .component(std::make_unique<host::DeepLinkComponent>())
      .component(std::make_unique<LoggingComponent>(dirs.logs))
      .component(std::make_unique<host::NamedComponent>("fs"))
      .component(std::make_unique<host::DialogComponent>(dialog, options.headless))
      .component(std::make_unique<host::NamedComponent>("opener", Json{{"openLinksInPage", true}}))
      .component(std::make_unique<host::NamedComponent>("persisted-scope"))
      .component(std::make_unique<host::NamedComponent>("os"))
      .component(std::make_unique<host::NotificationComponent>(notifier))
      .component(std::make_unique<host::AutostartComponent>(autostart))
      .component(std::make_unique<desktop::UpdaterComponent>())
      .component(std::make_unique<desktop::ResourcesComponent>())
      .component(std::make_unique<ProcessComponent>())
      .component(std::make_unique<WindowStateComponent>(dirs.settings / kWindowStateFile));
}

// `address_written` is set once this instance wrote its address file, so
// that only its owner removes it.
host::HostOptions host_options(const RunOptions& options, const platform::AppDirs& dirs,
                               std::shared_ptr<std::atomic<bool>> address_written) {
  host::HostOptions host;
  for (std::size_t i = 1; i < options.args.size(); ++i) {
    if (options.args[i] == platform::kStartMinimizedFlag) host.start_hidden_window = kMainWindowLabel;
  }
  if (options.headless) {
    std::uint16_t port = options.bridge_port;
    host::WindowUrlCallback keep_address = [file = address_file(dirs), address_written](const std::string& label,
                                                                                        const std::string& url) {
      if (label != "main") return;
      Status kept = atomic_write_file(file, label + ": " + url + "\n");
      if (!kept) {
        spdlog::warn("the window address could not be kept: {}", kept.error().describe());
        return;
      }
      address_written->store(true);
    };
    host.window_factory = [port, keep_address](host::App& app) {
      return host::HeadlessWindowFactory::make(app, port, stdout, keep_address);
    };
  } else {
    // Local storage of the pages lives with the user's data, not in a cache
    // folder that cleaners may empty.
    std::filesystem::path storage = dirs.data / "webview";
    host.window_factory = [storage](host::App& app) { return host::make_webkit_window_factory(app, storage); };
  }
  return host;
}

// What the connection works with for the whole run: the real reclaim of a
// leftover core, the desktop's proxy settings store (none on a desktop the
// client cannot set a system proxy on) and the TUN service.
ConnectionDeps connection_deps(const Endpoints& endpoints) {
  ConnectionDeps deps;
  deps.reclaim_port = reclaim_port_from_own_core;
  deps.internet_settings = platform::make_internet_settings(atomic_write_file);
  deps.tun_service = make_tun_service_client(endpoints.tun_service_port);
  deps.endpoints = endpoints;
  return deps;
}

// The system tools share the connection's proxy settings store and TUN
// service channel.
std::shared_ptr<SystemTools> system_tools(const ConnectionDeps& deps) {
  auto tools = std::make_shared<SystemTools>();
  tools->elevator = platform::make_system_elevator();
  tools->internet_settings = deps.internet_settings;
  tools->tun_service = deps.tun_service;
  tools->locate_sidecar = [](std::string_view name) { return locate_sidecar(name); };
  return tools;
}

}  // namespace

void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string&) {
  std::shared_ptr<host::DeepLinkComponent> links = app.component<host::DeepLinkComponent>();
  bool linked = links && links->handle_args(app, args);
  // The link itself may carry a subscription address: it is not logged.
  spdlog::info("a later start handed over its command line{}", linked ? " with a deep link" : "");
  desktop::show_main_window(app);
}

int app_run(const RunOptions& options) {
  // Before the page server opens: idle connections to it hold descriptors.
  std::uint64_t files_before = platform::open_file_limit();
  if (std::uint64_t files = platform::raise_open_file_limit(); files != files_before) {
    spdlog::info("open file limit raised from {} to {}", files_before, files);
  }
  std::filesystem::file_time_type started = std::filesystem::file_time_type::clock::now();
  platform::AppDirs dirs = platform::resolve_app_dirs(kAppIdentifier);

  auto endpoints = std::make_shared<Endpoints>(load_endpoints_or_defaults());
  ConnectionDeps deps = connection_deps(*endpoints);
  std::shared_ptr<SystemTools> tools = system_tools(deps);
  // The exit marker exists from the start so that it can be managed state; the
  // set-up attaches it once the watchdog runs.
  auto exit_marker = std::make_shared<watchdog::ExitMarker>();

  host::AppBuilder builder;
  std::shared_ptr<platform::Notifier> notifier = platform::make_desktop_notifier("Quenmoor");
  std::shared_ptr<platform::FileDialog> dialog = platform::make_system_file_dialog();
  add_components(builder, dirs, options, notifier, dialog);
  std::shared_ptr<ConnectionRecordLock> record = manage_connection(builder, std::move(deps));
  builder.manage(std::make_shared<Reclaimer>()).manage(tools);
  builder.manage(exit_marker);
  builder.manage<platform::Opener>(platform::make_system_opener());
  builder.manage<platform::FileDialog>(dialog);
  builder.manage<platform::Clipboard>(platform::make_system_clipboard());
  builder.manage(endpoints);
  probing::manage_probing(builder);
  checks::manage_checks(builder);
  builder.manage<platform::Notifier>(notifier);
  builder.manage(std::make_shared<desktop::UpdateResources>());
  builder.manage(std::make_shared<desktop::ReleaseDownloads>());

  std::shared_ptr<const host::CommandTable> commands = build_command_table();
  builder.invoke_handler([commands](host::Invoke& call) { return app_invoke_handler(*commands, call); },
                         [commands](std::string_view name) {
                           const host::Command* command = commands->find(name);
                           return !command || command->kind == host::CommandKind::kSync;
                         });

  SetupContext setup{record, exit_marker, options.args, options.headless, dirs, started};
  builder.setup([setup = std::move(setup)](host::App& app) { return app_setup(app, setup); });

  // A few initialisers and one sorted copy of the grants, all on the heap or
  // in static storage: the calling thread's stack is plenty.
  std::shared_ptr<const host::AppContext> context = build_app_context(*commands);
  // The configured manifest is one of the outside addresses (a test points
  // it at its own server); the key and version are the build's.
  builder.manage(std::make_shared<desktop::UpdaterConfig>(desktop::UpdaterConfig{
      .endpoint = endpoints->update_manifest_url,
      .public_key = context->updater.pubkey.empty() ? endpoints->update_public_key : context->updater.pubkey,
      .current_version = context->package.version,
      .ca_file = endpoints->ca_file,
  }));
  auto address_written = std::make_shared<std::atomic<bool>>(false);
  Result<std::unique_ptr<host::App>> app = builder.build(context, host_options(options, dirs, address_written));
  if (!app) {
    std::fprintf(stderr, "desktop client failed to start: %s\n", app.error().describe().c_str());
    return 1;
  }
  // Every window passes this hook: closing hides, and both a close and a
  // loss of focus end shortcut recording.
  host::App& running = **app;
  running.add_window_event_hook(
      [&running](host::Window& window, const host::WindowEvent& event) {
        return desktop::window_event_hook(running, window, event);
      });
  int code = running.run(run_event_handler);
  // The address dies with the instance; after a crash the relaunch
  // overwrites it.
  if (address_written->load()) {
    std::error_code ignored;
    std::filesystem::remove(address_file(dirs), ignored);
  }
  std::shared_ptr<ProcessComponent> process = running.component<ProcessComponent>();
  bool restart = process && process->restart_requested();
  process.reset();
  app->reset();
  if (restart) {
    // Everything of this run is gone: the connection stopped, the system
    // proxy restored, the normal exit marked, every window and socket closed.
    std::string failed = exec_restart(restart_arguments(options.args, options.headless), dirs.data);
    spdlog::error("restart failed: {}", failed);
    return 1;
  }
  return code;
}

}  // namespace qm
