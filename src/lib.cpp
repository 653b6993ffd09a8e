/*
 * Starts the client and holds the hooks it hands to the host. app_run resolves the folders,
 * registers the components, builds the context on a thread of its own, picks a headless or a
 * WebKit window factory, then builds the app and returns what its run gives. The folders come
 * first because the instance name and the web view storage derive from them. A context that cannot
 * be built ends the process with status 101, while a failed app build returns 1.
 */
#include "lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <spdlog/spdlog.h>

#include "app_context.h"
#include "base/strings.h"
#include "host/components.h"
#include "host/deep_link.h"
#include "host/headless_window.h"
#include "host/single_instance.h"
#include "host/webkit_window.h"
#include "platform/paths.h"

namespace qm {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The context is built on a thread with a large stack, as the straight-line
// builder of a big constant record may need it.
std::shared_ptr<const host::AppContext> build_context_on_big_stack() {
  // Lives on this function's stack and is filled by the new thread through a plain pointer. That
  // holds only because the function joins the thread before it reads the result or returns.
  struct Job {
    std::shared_ptr<const host::AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->context = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error instead of setting errno. On failure no thread exists, so
  // this test must stay ahead of the join.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  // The join also orders the memory: the context written by the thread is visible here without a
  // lock.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "building the application context failed\n");
    std::exit(101);
  }
  return job.context;
}

// The instance is per user and per data folder, so test runs with their own
// folder never meet the user's client.
std::string instance_name(const platform::AppDirs& dirs) {
  std::string data = dirs.data.string();
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a: a short stable name, not a secret
  // Each byte is read as unsigned, so a non-ASCII byte in the path enters the hash as 128 to 255
  // whether or not plain char is signed.
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return "instance-" + to_hex(std::string(reinterpret_cast<const char*>(&h), sizeof h));
}

}  // namespace

void show_main_window(host::App& app) {
  std::shared_ptr<host::Window> main = app.window(kMainWindowLabel);
  // Without a window of that label the call does nothing, so callers need not check first.
  if (!main) return;
  (void)main->request(host::WindowRequest::kShow);
  (void)main->request(host::WindowRequest::kUnminimize);
  (void)main->request(host::WindowRequest::kSetFocus);
}

void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string&) {
  // The arguments go to the deep link component first, if there is one; the window is brought
  // forward either way, even when they hold no link.
  if (auto links = app.component<host::DeepLinkComponent>()) links->handle_args(app, args);
  show_main_window(app);
}

std::shared_ptr<const host::CommandTable> build_command_table() {
  auto table = std::make_shared<host::CommandTable>();
  return table;
}

bool app_invoke_handler(const host::CommandTable& table, host::Invoke& call) {
  // Command names run from 7 to 26 characters; anything else is unknown
  // without a lookup.
  if (call.cmd.size() < 7 || call.cmd.size() > 26) return false;
  return table.dispatch(call, call.app->runtime());
}

int app_run(const RunOptions& options) {
  platform::AppDirs dirs = platform::resolve_app_dirs(kAppIdentifier);

  host::AppBuilder builder;
  builder.component(std::make_unique<host::SingleInstanceComponent>(dirs.runtime, instance_name(dirs), options.args,
                                                                    on_second_instance))
      .component(std::make_unique<host::DeepLinkComponent>())
      .component(std::make_unique<host::NamedComponent>("log", Json{{"level", "info"}}))
      .component(std::make_unique<host::NamedComponent>("fs"))
      .component(std::make_unique<host::NamedComponent>("dialog"))
      .component(std::make_unique<host::NamedComponent>("opener", Json{{"openLinksInPage", true}}))
      .component(std::make_unique<host::NamedComponent>("persisted-scope"))
      .component(std::make_unique<host::NamedComponent>("os"))
      .component(std::make_unique<host::NamedComponent>("notification"))
      .component(std::make_unique<host::NamedComponent>("autostart"))
      .component(std::make_unique<host::NamedComponent>("updater"))
      .component(std::make_unique<host::NamedComponent>("process"))
      .component(std::make_unique<host::NamedComponent>(
          "window-state", Json{{"file", ".window-state.json"}, {"save", Json::array({"position"})}}));

  std::shared_ptr<const host::CommandTable> commands = build_command_table();
  // The lambda holds its own share of the table, so the table lives as long as the handler does.
  builder.invoke_handler([commands](host::Invoke& call) { return app_invoke_handler(*commands, call); });

  std::shared_ptr<const host::AppContext> context = build_context_on_big_stack();

  host::HostOptions host_options;
  if (options.headless) {
    // Copied into a local so that the factory captures the number by value and holds no reference
    // to the caller's options.
    std::uint16_t port = options.bridge_port;
    host_options.window_factory = [port](host::App& app) {
      return host::HeadlessWindowFactory::make(app, port, stdout);
    };
  } else {
    std::filesystem::path storage = dirs.cache / "webview";
    host_options.window_factory = [storage](host::App& app) {
      return host::make_webkit_window_factory(app, storage);
    };
  }
  // The options are moved from here, so nothing below may read host_options.
  Result<std::unique_ptr<host::App>> app = builder.build(context, std::move(host_options));
  if (!app) {
    std::fprintf(stderr, "desktop client failed to start: %s\n", app.error().describe().c_str());
    return 1;
  }
  return (*app)->run([](host::App&, host::RunEvent) {});
}

}  // namespace qm
