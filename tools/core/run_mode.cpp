/*
 * Loads the behaviour file and the configuration, refuses bad ones with exit code 1, then serves
 * from a single io_context until something stops it. Start-up, timers, output and group measuring
 * run as coroutines on that context and share one Runtime. A signal, the exit timer and a failed
 * start all end the run through Runtime::stop, whose code run_mode returns once io.run() comes
 * back.
 */
#include "run_mode.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>
#include <optional>

#include "address.h"
#include "config_policy/outbound_dependencies.h"
#include "controller.h"
#include "core_log.h"
#include "core_state.h"
#include "inbound.h"
#include "input_file.h"
#include "listener.h"
#include "output_bursts.h"
#include "spawn_logged.h"
#include "urltest.h"

namespace qm::core {

namespace {

// 8 MiB, the most that is read of a configuration.
constexpr std::size_t kConfigLimit = 8 * 1024 * 1024;

// Holds `io` and `state` by reference, so both must outlive it. proxy_listeners[i] belongs to
// state.config.inbounds[i]; start_listeners relies on that pairing.
struct Runtime {
  net::io_context& io;
  CoreState& state;
  int exit_code = 0;
  std::vector<std::shared_ptr<Listener>> proxy_listeners;
  std::shared_ptr<Listener> controller;

  // io.stop() makes io.run() return without waiting for the coroutines still pending.
  void stop(int code) {
    exit_code = code;
    io.stop();
  }
};

// A wait reports one signal only, so an ignored SIGTERM has to arm the next wait, or later signals
// would go unnoticed. SIGINT stops the core even when SIGTERM is ignored. Both references must
// stay valid while the wait is pending.
void watch_signals(net::signal_set& signals, Runtime& runtime) {
  signals.async_wait([&signals, &runtime](const ErrorCode& ec, int number) {
    if (ec) return;
    if (number == SIGTERM && runtime.state.behaviour.ignore_sigterm) {
      log_warn("SIGTERM ignored (behaviour file)");
      watch_signals(signals, runtime);
      return;
    }
    log_info("stopping on signal {}", number);
    runtime.stop(0);
  });
}

// Calls listen() on every listener before start() on any, so an address that cannot be used
// returns its error before the first listener is started. The handlers keep references to the
// state and to elements of config.inbounds, so that list must not be changed or moved afterwards.
Status start_listeners(Runtime& runtime) {
  auto executor = runtime.io.get_executor();
  CoreState& state = runtime.state;
  // The controller first: once the proxy port answers, the client talks to it.
  if (state.config.controller) {
    auto address = parse_host_port(state.config.controller->listen);
    runtime.controller = std::make_shared<Listener>(executor, "controller", [&state](tcp::socket socket) {
      return serve_controller_client(state, std::move(socket));
    });
    RETURN_IF_ERROR(runtime.controller->listen(address->host, address->port));
  }
  for (const auto& inbound : state.config.inbounds) {
    auto listener = std::make_shared<Listener>(
        executor, "inbound/" + inbound.tag,
        [&state, &inbound](tcp::socket socket) { return serve_mixed_client(state, inbound, std::move(socket)); });
    RETURN_IF_ERROR(listener->listen(inbound.listen, inbound.port));
    runtime.proxy_listeners.push_back(std::move(listener));
  }
  if (runtime.controller) {
    runtime.controller->start();
    log_info("controller listening on {}", state.config.controller->listen);
  }
  for (std::size_t i = 0; i < runtime.proxy_listeners.size(); ++i) {
    runtime.proxy_listeners[i]->start();
    const Inbound& inbound = state.config.inbounds[i];
    log_info("inbound/mixed[{}]: listening on {}", inbound.tag, format_host_port(inbound.listen, inbound.port));
  }
  return {};
}

// The controller's listener is left alone.
net::awaitable<void> close_proxy_later(Runtime& runtime, std::uint64_t delay_ms) {
  co_await sleep_for(std::chrono::milliseconds(delay_ms));
  for (auto& listener : runtime.proxy_listeners) listener->close();
  log_warn("proxy ports closed while the core stays up (behaviour file)");
}

net::awaitable<void> exit_later(Runtime& runtime, std::uint64_t delay_ms, int code) {
  co_await sleep_for(std::chrono::milliseconds(delay_ms));
  log_error("exiting with code {} (behaviour file)", code);
  runtime.stop(code);
}

// Applies the behaviour knobs in a fixed order: delay, immediate exit, never listening, then the
// listeners and the timers. The timers count from the moment the listeners are up: a start delay
// of 500 ms and an exit after 2000 ms end the run about 2500 ms in.
net::awaitable<void> start_up(Runtime& runtime) {
  const RunBehaviour& knobs = runtime.state.behaviour;
  if (knobs.start_delay_ms > 0) co_await sleep_for(std::chrono::milliseconds(knobs.start_delay_ms));
  if (knobs.exit_code && !knobs.exit_after_ms) {
    log_error("exiting with code {} before listening (behaviour file)", *knobs.exit_code);
    runtime.stop(*knobs.exit_code);
    co_return;
  }
  if (knobs.never_listen) {
    log_warn("not listening on anything (behaviour file)");
    // The process stays up after this return, because the pending signal wait keeps io.run() busy.
    co_return;
  }
  if (auto started = start_listeners(runtime); !started) {
    log_fatal("start failed: " + started.error().detail);
    runtime.stop(1);
    co_return;
  }
  auto executor = runtime.io.get_executor();
  if (knobs.close_proxy_after_ms) {
    spawn_logged(executor, close_proxy_later(runtime, *knobs.close_proxy_after_ms), "port closer");
  }
  if (knobs.exit_code && knobs.exit_after_ms) {
    spawn_logged(executor, exit_later(runtime, *knobs.exit_after_ms, *knobs.exit_code), "exit timer");
  }
  for (const auto& group : runtime.state.router.measured_groups()) {
    spawn_logged(executor, measure_loop(runtime.state, group), "measuring " + group);
  }
}

}  // namespace

int run_mode(const std::string& config_path, const std::vector<std::string>& argv) {
  auto behaviour = load_behaviour("run");
  auto text = read_input_file(config_path, kConfigLimit);
  // Recorded before either result is checked, so a refused start leaves an event too, with start
  // number 0 or an empty configuration in place of what failed to load.
  record_event({{"event", "start"},
                {"mode", "run"},
                {"start", behaviour ? behaviour->start_number : 0},
                {"pid", ::getpid()},
                {"argv", argv},
                {"config", text ? *text : std::string()}});
  if (!behaviour) {
    log_fatal("behaviour file refused: " + behaviour.error().describe());
    return 1;
  }
  if (!text) {
    log_fatal("cannot read the configuration: " + text.error().detail);
    return 1;
  }
  auto document = read_core_document(*text);
  if (!document) {
    log_fatal("configuration refused: not JSON: " + document.error().detail);
    return 1;
  }
  auto config = parse_core_document(*document);
  if (!config) {
    log_fatal("configuration refused: " + config.error().detail);
    return 1;
  }
  // The core starts its outbounds in the order they need each other and
  // refuses to start when they need each other in a circle. Its check
  // starts nothing, so only a start refuses that.
  if (std::optional<DependencyFault> fault = find_dependency_fault(*document)) {
    log_fatal("start outbound manager: " + dependency_fault_text(*fault));
    return 1;
  }
  // The log settings and warnings are read here because the next step moves the configuration into
  // the state.
  set_log_settings(config->log);
  log_info("velmora-core stand-in for tests: it makes direct connections to loopback addresses only");
  for (const auto& warning : config->warnings) log_warn("{}", warning);

  // The order of these declarations matters, as destruction runs in reverse: the signal set and
  // the runtime's hold on its listeners go while `io` exists, and `io` drops its leftover
  // coroutines while `state`, which they refer to, is still there.
  CoreState state(std::move(*config), std::move(behaviour->run));
  net::io_context io;
  Runtime runtime{io, state, 0, {}, nullptr};
  net::signal_set signals(io, SIGTERM, SIGINT);
  // Armed before start_up is spawned, so a signal during the start delay is already handled.
  watch_signals(signals, runtime);
  if (!state.behaviour.output.empty()) spawn_logged(io.get_executor(), play_bursts(state.behaviour.output), "output");
  spawn_logged(io.get_executor(), start_up(runtime), "start-up");
  io.run();
  return runtime.exit_code;
}

}  // namespace qm::core
