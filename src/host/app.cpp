/*
 * Assembles the desktop host from components, commands and options, runs its event loop and
 * answers the calls that window pages send as JSON frames. A frame is parsed, checked against the
 * permission table, held back while set-up is unfinished unless it is a framework command, then
 * routed to the loop thread or run where it arrived. Components start before the window factory
 * exists, windows are created before the loop runs, and the set-up hook is a job on the loop.
 * Calls still waiting for set-up share one mutex and one timer, and leave by being routed or by
 * being rejected at the deadline.
 */
#include "host/app.h"

#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "host/args.h"
#include "host/loop_call.h"

namespace qm::host {

// Calls that arrived before the set-up hook finished. They wait here, not on
// any thread, and leave in arrival order when it finishes, or answer
// "native.commandFailed" when the deadline passes first.
struct App::EarlyCalls {
  explicit EarlyCalls(boost::asio::io_context& io) : deadline(io) {}
  std::mutex mutex;
  // Never goes back to false; read and written under `mutex`, so a call either joins `calls`
  // before finish_setup() empties it or is routed directly.
  bool setup_finished = false;
  // True while a wait on `deadline` is pending. Expiry clears it, so the next early call arms a
  // new one.
  bool deadline_armed = false;
  std::vector<Invoke> calls;
  boost::asio::steady_timer deadline;  // used under `mutex` only
};

AppBuilder::AppBuilder() { state_->manage(std::make_shared<StateRevisions>()); }

// The order of addition is kept: components are started, told of run events and asked to register
// their commands in that order.
AppBuilder& AppBuilder::component(std::unique_ptr<Component> component) {
  components_.push_back(std::move(component));
  return *this;
}

// With an empty `needs_loop`, route() sends every command to the loop thread.
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler, LoopAffinity needs_loop) {
  invoke_handler_ = std::move(handler);
  needs_loop_ = std::move(needs_loop);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// The pointers tested here are dereferenced later without another check, as is the window factory
// in run(). The components and hooks are moved out, so a builder makes one app; the state store is
// shared instead.
Result<std::unique_ptr<App>> AppBuilder::build(std::shared_ptr<const AppContext> context, HostOptions options) {
  if (!context || !context->assets || !context->permissions) {
    return fail("desktop client failed to start", "the application context is incomplete");
  }
  if (!options.window_factory) return fail("desktop client failed to start", "no window factory");
  return std::unique_ptr<App>(new App(std::move(context), std::move(components_), state_, std::move(invoke_handler_),
                                      std::move(needs_loop_), std::move(setup_), std::move(options)));
}

App::App(std::shared_ptr<const AppContext> context, std::vector<std::unique_ptr<Component>> components,
         std::shared_ptr<StateStore> state, InvokeHandler handler, LoopAffinity needs_loop, SetupHook setup,
         HostOptions options)
    : context_(std::move(context)),
      state_(std::move(state)),
      invoke_handler_(std::move(handler)),
      needs_loop_(std::move(needs_loop)),
      setup_(std::move(setup)),
      options_(std::move(options)),
      pages_(*context_->assets, context_->policy),
      runtime_(options_.io_threads, options_.blocking_threads, options_.network_threads) {
  // Must come before register_framework_commands(), which ends by asking each entry of
  // `components_` for its commands.
  for (auto& c : components) components_.emplace_back(std::move(c));
  early_ = std::make_unique<EarlyCalls>(runtime_.io());
  register_framework_commands();
}

App::~App() {
  // Close the transports, let the tasks they leave finish, and only then
  // free what those tasks touch: sockets and strands must go before the
  // io_context that owns their services. A set-up deadline still armed
  // would hold the runtime's drain: it goes first.
  if (factory_) factory_->shutdown();
  for (const std::string& label : events_.window_labels()) events_.remove_window(label);
  {
    // The timer is touched under the mutex here too, since runtime threads may still be arming it.
    std::lock_guard lock(early_->mutex);
    early_->deadline.cancel();
  }
  runtime_.shutdown();
  // Freed only after the runtime has shut down: the timer belongs to its io_context, and an expiry
  // handler that was already queued still reads this object.
  early_.reset();
  factory_.reset();
}

// Components hear of an event before the handler given to run(), in the order they were added.
void App::fire(RunEvent event) {
  for (const auto& c : components_) c->on_run_event(*this, event);
  if (run_handler_) run_handler_(*this, event);
}

// Returns 1 when a component, the window factory or a window fails; otherwise the code left in
// `exit_code_`.
int App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  for (const auto& c : components_) {
    if (Status s = c->start(*this); !s) {
      spdlog::error("component {} failed to start: {}", c->name(), s.error().describe());
      return 1;
    }
    // A component may end the run without an error: the later ones are not started, no window is
    // made, and its exit code is returned.
    if (finish_early_) return exit_code_;
  }
  Result<std::unique_ptr<WindowFactory>> factory = options_.window_factory(*this);
  if (!factory) {
    spdlog::error("desktop client failed to start: {}", factory.error().describe());
    return 1;
  }
  factory_ = std::move(*factory);
  // Taken by value because the shared context is const and `defer_page` may be changed below.
  for (WindowConfig config : context_->windows) {
    // Started in the tray: the window's page is loaded when it is first
    // shown (or needed), not now.
    if (config.label == options_.start_hidden_window) config.defer_page = true;
    if (Result<std::shared_ptr<Window>> w = create_window(config); !w) {
      spdlog::error("desktop client failed to start: {}", w.error().describe());
      return 1;
    }
  }
  loop_.set_signal_handler([this] { exit(0); });
  // Posted, not called, so the hook runs on the loop thread with the windows already created.
  loop_.post([this] {
    if (setup_) {
      if (Status s = setup_(*this); !s) {
        spdlog::critical("set-up failed: {}", s.error().describe());
        // Done on failure as well: waiting calls are routed now instead of sitting until the
        // deadline, and those bound for the loop are posted ahead of the quit job.
        finish_setup();
        exit(1);
        return;
      }
    }
    // Components learn that the app is ready before any held call is routed, so a command can rely
    // on what they set up in this event.
    fire(RunEvent::kReady);
    finish_setup();
  });
  loop_.run();
  fire(RunEvent::kExit);
  if (factory_) factory_->shutdown();
  for (const std::string& label : events_.window_labels()) events_.remove_window(label);
  return exit_code_;
}

// The work is posted, so `exiting_` and `exit_code_` are changed on the loop thread. The first
// call wins: after a failed set-up posts exit(1), a signal's exit(0) finds `exiting_` set and the
// code stays 1.
void App::exit(int code) {
  loop_.post([this, code] {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    fire(RunEvent::kExitRequested);
    loop_.quit();
  });
}

namespace {

App::Visibility visibility_of(const App& app, const std::string& label) {
  std::shared_ptr<Window> w = app.window(label);
  if (!w) return App::Visibility::kNoWindow;
  return w->page_visible() ? App::Visibility::kVisible : App::Visibility::kHidden;
}

}  // namespace

// Blocks the caller for at most `limit`; kUnknown means the loop did not answer in time, not that
// the window is missing.
App::Visibility App::window_visibility(const std::string& label, std::chrono::milliseconds limit) {
  auto ask = [this, label] { return visibility_of(*this, label); };
  // Waiting here would block the very thread that has to run the posted job, so the loop thread
  // asks directly.
  if (loop_.on_loop_thread()) return ask();
  // Shared with the posted job, which may run after we stopped waiting.
  auto answer = std::make_shared<std::promise<Visibility>>();
  std::future<Visibility> future = answer->get_future();
  loop_.post([ask, answer] { answer->set_value(ask()); });
  if (future.wait_for(limit) != std::future_status::ready) return Visibility::kUnknown;
  return future.get();
}

boost::asio::awaitable<App::Visibility> App::async_window_visibility(std::string label,
                                                                     std::chrono::milliseconds limit) {
  // The app outlives the loop's jobs and every coroutine that asks.
  auto ask = [this, label] { return visibility_of(*this, label); };
  std::optional<Visibility> seen = co_await call_on_loop(loop_, std::move(ask), limit);
  co_return seen.value_or(Visibility::kUnknown);
}

// Fails until run() has made the factory, and for a label already in use. The window is registered
// only once its creation succeeded, so a failure leaves no entry behind.
Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  if (!factory_) return fail(keys::kWindowUnavailable, "no window factory yet");
  if (events_.window(config.label)) return fail(keys::kWindowExists, config.label);
  ASSIGN_OR_RETURN(std::shared_ptr<Window> window, factory_->create(*this, config));
  events_.add_window(window);
  return window;
}

void App::add_window_event_hook(WindowEventHook hook) {
  std::lock_guard lock(hooks_mutex_);
  window_hooks_.push_back(std::move(hook));
}

bool App::window_event(Window& window, const WindowEvent& event) {
  std::vector<WindowEventHook> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    // The hooks run on a copy, without the lock, so a hook may add another; the new one is first
    // called for the next event.
    hooks = window_hooks_;
  }
  bool keep_open = false;
  // The hook stands left of `||` so that each one runs even after an earlier one asked to keep the
  // window open.
  for (const WindowEventHook& hook : hooks) keep_open = hook(window, event) || keep_open;
  return keep_open;
}

// False only when no id was found, so nobody can be answered. True means that the sink has been
// handed to a responder, even if the call was refused.
bool App::handle_frame(const std::string& window, std::uint64_t page, std::string_view frame, FrameSink sink) {
  // The id is found first and on its own: whatever else is wrong with the
  // frame, the page's call is then answered and its promise settles.
  std::optional<std::string_view> id = find_id_member(frame);
  if (!id) {
    spdlog::warn("window {} sent a frame without a readable id", window);
    return false;
  }
  Invoke call;
  call.window = window;
  call.page = page;
  call.responder = Responder(std::string(*id), std::move(sink));
  call.large_frame = frame.size() > kLargeFrameBytes;
  JsonLimits limits;
  // Large frames get a value limit that depends on their size; smaller ones keep the default of
  // JsonLimits.
  if (call.large_frame) limits.max_values = large_frame_max_values(frame.size());
  Result<Json> parsed = parse_json_strict(frame, limits);
  if (!parsed) {
    // Too many values is told apart from bad syntax by the start of the error's detail, so
    // kTooManyValues must stay the prefix the parser writes.
    if (parsed.error().detail.starts_with(kTooManyValues)) {
      spdlog::warn("window {} sent a request of {} bytes with more than {} values", window, frame.size(),
                   limits.max_values);
      call.responder.reject(keys::kFrameTooLarge);
      return true;
    }
    // No detail: the reader's text quotes the frame, which may carry secrets.
    spdlog::warn("window {} sent a request that is not strict JSON", window);
    call.responder.reject(keys::kFrameInvalid);
    return true;
  }
  Json& msg = *parsed;  // an object: it has an id member
  auto cmd = msg.find("cmd");
  auto args = msg.find("args");
  if (cmd == msg.end() || !cmd->is_string()) {
    call.responder.reject("invalid request: cmd must be a string");
    return true;
  }
  // Missing and null arguments are both accepted and leave `call.args` as it was constructed; an
  // array or a string is refused.
  if (args != msg.end() && !args->is_null() && !args->is_object()) {
    call.responder.reject("invalid request: args must be an object");
    return true;
  }
  call.cmd = cmd->get<std::string>();
  // Moved, not copied: a large frame's arguments are most of it.
  if (args != msg.end() && args->is_object()) call.args = std::move(*args);
  call.state = state_;
  call.app = this;
  // The permission table is immutable: checking it here is safe and spares
  // refused calls any further work.
  if (Status allowed = context_->permissions->check(call.cmd, call.window); !allowed) {
    call.responder.reject(allowed.error().text());
    return true;
  }
  // Once hold_until_setup() returns true the call has been moved away or rejected, so it must not
  // be used again here.
  if (!call.cmd.starts_with("plugin:") && hold_until_setup(call)) return true;
  route(std::move(call));
  return true;
}

void App::route(Invoke call) {
  // Synchronous commands, window requests and unknown names are dispatched
  // on the loop thread; commands that run on the runtime anyway go there
  // directly.
  bool on_loop = call.cmd.starts_with("plugin:") || !needs_loop_ || needs_loop_(call.cmd);
  // Dispatched on the thread that delivered the frame, before handle_frame() returns.
  if (!on_loop) {
    dispatch(call);
    return;
  }
  // The job owns the call, which has to outlive this function until the loop gets to it.
  auto owned = std::make_shared<Invoke>(std::move(call));
  loop_.post([this, owned] {
    dispatch(*owned);
    release_arguments(*owned, runtime_);
  });
}

// Returns false, leaving the call untouched, once set-up has finished. Otherwise the call is
// stored, or rejected when kMaxCallsBeforeSetup calls already wait.
bool App::hold_until_setup(Invoke& call) {
  std::lock_guard lock(early_->mutex);
  if (early_->setup_finished) return false;
  if (early_->calls.size() >= kMaxCallsBeforeSetup) {
    spdlog::warn("{} calls already wait for the set-up; {} refused", early_->calls.size(), call.cmd);
    call.responder.reject(keys::kCommandFailed);
    return true;
  }
  early_->calls.push_back(std::move(call));
  // The first waiting call starts the clock for all that follow. With a limit of 5000 ms, a call
  // arriving 4000 ms after the first waits at most 1000 ms more.
  if (!early_->deadline_armed) {
    early_->deadline_armed = true;
    early_->deadline.expires_after(options_.setup_wait_limit);
    // Asio never runs the handler inside async_wait(), so expire_early_calls() can take the mutex
    // that is held here.
    early_->deadline.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) expire_early_calls();
    });
  }
  return true;
}

void App::finish_setup() {
  std::vector<Invoke> calls;
  {
    std::lock_guard lock(early_->mutex);
    early_->setup_finished = true;
    calls = std::exchange(early_->calls, {});
    early_->deadline.cancel();
  }
  // Outside the lock, because route() may run a command right here, and that can take long.
  for (Invoke& call : calls) route(std::move(call));
}

void App::expire_early_calls() {
  std::vector<Invoke> calls;
  {
    std::lock_guard lock(early_->mutex);
    // Cancelling a timer does not recall a handler that is already queued with success; this check
    // turns such a late expiry into a no-op.
    if (early_->setup_finished) return;
    early_->deadline_armed = false;
    calls = std::exchange(early_->calls, {});
  }
  if (calls.empty()) return;
  spdlog::error("set-up still running after {} ms: {} waiting calls answered with a failure",
                options_.setup_wait_limit.count(), calls.size());
  for (Invoke& call : calls) {
    call.responder.reject(keys::kCommandFailed);
    release_arguments(call, runtime_);
  }
}

// Takes the call by reference so that route() can still release its arguments afterwards. A false
// result from either dispatcher means the name is unknown, and the page gets the not-found text.
void App::dispatch(Invoke& call) {
  if (call.cmd.starts_with("plugin:")) {
    if (!framework_.dispatch(call, runtime_)) call.responder.reject(not_found_text(call.cmd));
    return;
  }
  bool handled = false;
  if (invoke_handler_) {
    try {
      handled = invoke_handler_(call);
    } catch (const std::exception& ex) {
      spdlog::error("dispatcher failed on {}: {}", call.cmd, ex.what());
      call.responder.reject(keys::kCommandFailed);
      return;
    }
  }
  if (!handled) call.responder.reject(not_found_text(call.cmd));
}

namespace {

// Window commands act on the window that sent the call, never on one named in the arguments. The
// lookup fails if that window has since been removed.
Result<std::shared_ptr<Window>> calling_window(const Invoke& call) {
  std::shared_ptr<Window> w = call.app->window(call.window);
  if (!w) return fail(keys::kWindowUnavailable, call.window);
  return w;
}

// The keys are part of what pages receive, and kQueries looks them up by the same spelling:
// renaming one here means renaming it there.
Json status_json(const WindowStatus& s) {
  return Json{{"visible", s.visible},     {"minimized", s.minimized},   {"maximized", s.maximized},
              {"focused", s.focused},     {"resizable", s.resizable},   {"alwaysOnTop", s.always_on_top},
              {"decorated", s.decorated}, {"width", s.size.width},      {"height", s.size.height},
              {"minWidth", s.min_size.width}, {"minHeight", s.min_size.height}, {"title", s.title}};
}

}  // namespace

void App::register_framework_commands() {
  framework_.add_sync("plugin:event|listen", [this](Invoke& call) -> Result<Json> {
    ASSIGN_OR_RETURN(std::string event, arg<std::string>(call, "event"));
    // Subscriptions are recorded per page as well as per window, so unlisten must come with the
    // same page number to match.
    RETURN_IF_ERROR(events_.listen(call.window, call.page, event));
    return Json(nullptr);
  });
  framework_.add_sync("plugin:event|unlisten", [this](Invoke& call) -> Result<Json> {
    ASSIGN_OR_RETURN(std::string event, arg<std::string>(call, "event"));
    events_.unlisten(call.window, call.page, event);
    return Json(nullptr);
  });
  framework_.add_sync("plugin:app|version", [this](Invoke&) -> Result<Json> { return Json(context_->package.version); });
  framework_.add_sync("plugin:app|name", [this](Invoke&) -> Result<Json> { return Json(context_->package.product_name); });
  framework_.add_sync("plugin:app|identifier",
                      [this](Invoke&) -> Result<Json> { return Json(context_->package.identifier); });

  struct Simple {
    const char* name;
    WindowRequest request;
  };
  static constexpr Simple kSimple[] = {
      {"plugin:window|show", WindowRequest::kShow},
      {"plugin:window|hide", WindowRequest::kHide},
      {"plugin:window|set_focus", WindowRequest::kSetFocus},
      {"plugin:window|minimize", WindowRequest::kMinimize},
      {"plugin:window|unminimize", WindowRequest::kUnminimize},
      {"plugin:window|toggle_maximize", WindowRequest::kToggleMaximize},
      {"plugin:window|internal_toggle_maximize", WindowRequest::kToggleMaximize},
      {"plugin:window|unmaximize", WindowRequest::kUnmaximize},
      {"plugin:window|close", WindowRequest::kClose},
      {"plugin:window|center", WindowRequest::kCenter},
      {"plugin:window|start_dragging", WindowRequest::kStartDragging},
  };
  // Armed only when a window starts hidden, as its page's first request to be shown would
  // otherwise undo that.
  hold_first_show_ = !options_.start_hidden_window.empty();
  for (const Simple& s : kSimple) {
    WindowRequest request = s.request;
    framework_.add_sync(s.name, [this, request](Invoke& call) -> Result<Json> {
      // The order of the tests matters: the exchange comes last, so only a show from the hidden
      // window uses up the hold. Its first show is answered with null and does nothing; the second
      // finds false and goes on.
      if (request == WindowRequest::kShow && call.window == options_.start_hidden_window &&
          hold_first_show_.exchange(false)) {
        return Json(nullptr);
      }
      ASSIGN_OR_RETURN(std::shared_ptr<Window> w, calling_window(call));
      // A separate hold kept by the window itself; when taken, the page is also told that its show
      // succeeded.
      if (request == WindowRequest::kShow && w->take_page_show_hold()) return Json(nullptr);
      RETURN_IF_ERROR(w->request(request));
      return Json(nullptr);
    });
  }
  // Builds a handler around a Window setter, so both size commands share their argument checks.
  auto geometry = [](Status (Window::*setter)(WindowGeometry)) {
    return [setter](Invoke& call) -> Result<Json> {
      ASSIGN_OR_RETURN(std::uint64_t width, arg<std::uint64_t>(call, "width"));
      ASSIGN_OR_RETURN(std::uint64_t height, arg<std::uint64_t>(call, "height"));
      // Checked while still 64 bits wide, so the casts to int below cannot overflow: 100000
      // passes, 100001 is refused. Zero passes this check.
      if (width > 100000 || height > 100000) return fail(keys::kWindowSizeInvalid);
      ASSIGN_OR_RETURN(std::shared_ptr<Window> w, calling_window(call));
      RETURN_IF_ERROR(((*w).*setter)(WindowGeometry{static_cast<int>(width), static_cast<int>(height)}));
      return Json(nullptr);
    };
  };
  framework_.add_sync("plugin:window|set_size", geometry(&Window::set_size));
  framework_.add_sync("plugin:window|set_min_size", geometry(&Window::set_min_size));
  auto flag = [](Status (Window::*setter)(bool)) {
    return [setter](Invoke& call) -> Result<Json> {
      ASSIGN_OR_RETURN(bool value, arg<bool>(call, "value"));
      ASSIGN_OR_RETURN(std::shared_ptr<Window> w, calling_window(call));
      RETURN_IF_ERROR(((*w).*setter)(value));
      return Json(nullptr);
    };
  };
  framework_.add_sync("plugin:window|set_resizable", flag(&Window::set_resizable));
  framework_.add_sync("plugin:window|set_always_on_top", flag(&Window::set_always_on_top));

  struct Query {
    const char* name;
    const char* field;
  };
  static constexpr Query kQueries[] = {
      {"plugin:window|is_visible", "visible"},     {"plugin:window|is_minimized", "minimized"},
      {"plugin:window|is_maximized", "maximized"}, {"plugin:window|is_focused", "focused"},
      {"plugin:window|is_resizable", "resizable"}, {"plugin:window|is_always_on_top", "alwaysOnTop"},
      {"plugin:window|is_decorated", "decorated"}, {"plugin:window|title", "title"},
  };
  for (const Query& q : kQueries) {
    // Each handler captures its own copy of the field name and picks that one value from a fresh
    // status.
    std::string field = q.field;
    framework_.add_sync(q.name, [field](Invoke& call) -> Result<Json> {
      ASSIGN_OR_RETURN(std::shared_ptr<Window> w, calling_window(call));
      return status_json(w->status())[field];
    });
  }
  framework_.add_sync("plugin:window|inner_size", [](Invoke& call) -> Result<Json> {
    ASSIGN_OR_RETURN(std::shared_ptr<Window> w, calling_window(call));
    WindowStatus s = w->status();
    return Json{{"width", s.size.width}, {"height", s.size.height}};
  });
  framework_.add_sync("plugin:window|get_all_windows",
                      [this](Invoke&) -> Result<Json> { return Json(events_.window_labels()); });

  // Comes last, so components add their commands to a table that already holds the framework's
  // own.
  for (const auto& c : components_) c->register_commands(*this, framework_);
}

}  // namespace qm::host
