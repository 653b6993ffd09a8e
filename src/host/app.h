#pragma once

// Our desktop application host: components, managed state, the command
// bridge with its permission check, events, windows and the main-thread
// event loop. An application is assembled with AppBuilder and run once.
//
// Threads: the event loop owns the main thread; the dispatcher, synchronous
// commands, window requests and run events happen there. Transports hand in
// frames from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "host/app_context.h"
#include "host/command_table.h"
#include "host/event_loop.h"
#include "host/events.h"
#include "host/invoke.h"
#include "host/page_server.h"
#include "host/runtime.h"
#include "host/state_revisions.h"
#include "host/state_store.h"
#include "host/window.h"
#include "platform/monitors.h"
#include "platform/tray.h"

namespace qm::host {

class App;

enum class RunEvent { kReady, kExitRequested, kExit };

// A framework component (single instance, deep links, logging, ...). The
// builder keeps them in registration order; start-up and run events reach
// them in that order.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string_view name() const = 0;
  // Before the windows exist. A failure stops start-up.
  virtual Status start(App&) { return {}; }
  virtual void on_run_event(App&, RunEvent) {}
  // Framework commands ("plugin:<group>|<command>") this component serves.
  virtual void register_commands(App&, CommandTable&) {}
};

// Creates the windows of a run: web views, or browser tabs in headless runs.
class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  virtual Result<std::shared_ptr<Window>> create(App& app, const WindowConfig& config) = 0;
  // Called on the loop thread before the loop ends.
  virtual void shutdown() {}
  // The desktop's tray, when this transport has one (null: no tray).
  virtual std::unique_ptr<platform::TrayBackend> make_tray() { return nullptr; }
  // The screens, when this transport knows them (null: unknown).
  virtual const platform::Monitors* monitors() const { return nullptr; }
  // `idle` is called on the loop thread each time this transport has let go
  // of its last page and the engine behind it, once that teardown is over:
  // what the engine still maps is only waiting for the next page.
  virtual void on_engine_idle(std::function<void()> idle) { (void)idle; }
};

// Returns false when the name is unknown (the host answers "not found").
using InvokeHandler = std::function<bool(Invoke& call)>;
// True when the command must be dispatched on the event-loop thread (it runs
// there, or is unknown). Others are dispatched straight from the transport's
// thread onto the runtime, saving two thread hops per call.
using LoopAffinity = std::function<bool(std::string_view cmd)>;
using SetupHook = std::function<Status(App&)>;
// Sees every event of every window, on the loop thread. Answers true to
// keep a window from closing (only close requests ask).
using WindowEventHook = std::function<bool(Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

// How long a call waits for the set-up hook before it is answered
// "native.commandFailed", and how many calls may wait.
inline constexpr std::chrono::milliseconds kSetupWaitLimit{15'000};
inline constexpr std::size_t kMaxCallsBeforeSetup = 4096;

struct HostOptions {
  unsigned io_threads = 1;  // one I/O thread: no cross-thread hops on the hot path
  unsigned blocking_threads = 8;
  unsigned network_threads = 8;
  std::chrono::milliseconds setup_wait_limit = kSetupWaitLimit;
  // A start at login (minimised to the tray): the page's first request to
  // show the window labelled so is answered without showing it; the tray
  // and later requests show it as usual.
  std::string start_hidden_window;
  // Called when the factory is needed, after components have started.
  std::function<Result<std::unique_ptr<WindowFactory>>(App&)> window_factory;
};

class AppBuilder {
 public:
  // Manages the board of the owned documents' revisions (state_revisions.h)
  // from the start: every owner and reader finds the same one.
  AppBuilder();
  std::shared_ptr<StateRevisions> revisions() const { return state_->get<StateRevisions>(); }

  AppBuilder& component(std::unique_ptr<Component> component);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_->manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler, LoopAffinity needs_loop = {});
  AppBuilder& setup(SetupHook hook);

  Result<std::unique_ptr<App>> build(std::shared_ptr<const AppContext> context, HostOptions options);

 private:
  std::vector<std::unique_ptr<Component>> components_;
  std::shared_ptr<StateStore> state_ = std::make_shared<StateStore>();
  InvokeHandler invoke_handler_;
  LoopAffinity needs_loop_;
  SetupHook setup_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the components, creates the declared windows, runs the set-up
  // hook at the ready event and the event loop until exit. Returns the exit
  // code. REQUIRES: called once, on the main thread.
  int run(RunEventHandler handler);

  // Asks the loop to end with `code`; safe from any thread.
  void exit(int code);

  // From a component's start(): end the run with `code` before any window
  // exists (a later start that handed over to the running instance).
  void finish_early(int code) {
    finish_early_ = true;
    exit_code_ = code;
  }

  void emit(const std::string& event, const OutgoingJson& payload) { events_.emit(event, payload); }

  // Entry point of every transport: one request frame from the window
  // labelled `window`. A frame whose id can be read gets exactly one answer
  // through `sink`, echoing the id as sent; one whose id cannot be read gets
  // none, and false comes back so that the transport can tell the page (the
  // socket closes with a reason, the web view's reply fails). Calls other
  // than the framework's wait, at most setup_wait_limit, for the set-up hook:
  // it registers state they use. `page` tells the window's pages apart
  // where it has several (events.h). Safe from any thread.
  bool handle_frame(const std::string& window, std::uint64_t page, std::string_view frame, FrameSink sink);

  // A window created at run time (for example the speed window).
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);

  // Window event hooks, called in the order they were added. Safe from any
  // thread; transports call window_event on the loop thread and close the
  // window only when it answers false.
  void add_window_event_hook(WindowEventHook hook);
  bool window_event(Window& window, const WindowEvent& event);

  // The transport's tray and screens, once the windows exist (from the
  // set-up hook on): null when it has none.
  std::unique_ptr<platform::TrayBackend> make_tray() { return factory_ ? factory_->make_tray() : nullptr; }
  const platform::Monitors* monitors() const { return factory_ ? factory_->monitors() : nullptr; }
  std::shared_ptr<Window> window(const std::string& label) const { return events_.window(label); }
  // Whether the page of the window labelled `label` can be seen
  // (Window::page_visible), asked on the loop thread. From another thread
  // the caller waits at most `limit`; no answer by then (a busy or stopped
  // loop) is kUnknown.
  enum class Visibility { kNoWindow, kVisible, kHidden, kUnknown };
  Visibility window_visibility(const std::string& label, std::chrono::milliseconds limit);
  // The same for a coroutine, which waits without holding its thread.
  // REQUIRES: awaited on an executor that runs one handler at a time.
  boost::asio::awaitable<Visibility> async_window_visibility(std::string label, std::chrono::milliseconds limit);

  const AppContext& context() const { return *context_; }
  const PageServer& pages() const { return pages_; }
  EventHub& events() { return events_; }
  EventLoop& loop() { return loop_; }
  Runtime& runtime() { return runtime_; }
  const StateStore& state() const { return *state_; }
  // Registers managed state during set-up; a type registered before stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_->manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> component() const {
    for (const auto& c : components_) {
      if (auto* typed = dynamic_cast<T*>(c.get())) return std::shared_ptr<T>(c, typed);
    }
    return nullptr;
  }

 private:
  friend class AppBuilder;
  App(std::shared_ptr<const AppContext> context, std::vector<std::unique_ptr<Component>> components,
      std::shared_ptr<StateStore> state, InvokeHandler handler, LoopAffinity needs_loop, SetupHook setup,
      HostOptions options);
  void route(Invoke call);
  void dispatch(Invoke& call);
  void register_framework_commands();
  void fire(RunEvent event);
  // Calls that came before the set-up finished (app.cpp).
  struct EarlyCalls;
  bool hold_until_setup(Invoke& call);
  void finish_setup();
  void expire_early_calls();

  std::shared_ptr<const AppContext> context_;
  std::vector<std::shared_ptr<Component>> components_;
  std::shared_ptr<StateStore> state_;
  InvokeHandler invoke_handler_;
  LoopAffinity needs_loop_;
  SetupHook setup_;
  HostOptions options_;
  PageServer pages_;
  EventLoop loop_;
  EventHub events_;
  CommandTable framework_;
  std::unique_ptr<WindowFactory> factory_;
  RunEventHandler run_handler_;
  std::mutex hooks_mutex_;
  std::vector<WindowEventHook> window_hooks_;
  std::atomic<bool> hold_first_show_{false};
  int exit_code_ = 0;
  bool exiting_ = false;
  bool finish_early_ = false;
  std::unique_ptr<EarlyCalls> early_;  // its timer goes before the runtime (see ~App)
  Runtime runtime_;  // last: its threads stop first
};

}  // namespace qm::host
