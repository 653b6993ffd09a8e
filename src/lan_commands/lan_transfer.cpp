#include "lan_commands/lan_transfer.h"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "host/runtime.h"
#include "platform/thread_name.h"

namespace qm::lan {

namespace {

// How long the bridge waits for an event before it looks at its stop flag.
constexpr std::chrono::milliseconds kBridgePoll{200};

void run_bridge(std::stop_token stop, EventChannel::Receiver events, EmitFn emit) {
  platform::name_this_thread("qm-lan-events");
  while (!stop.stop_requested()) {
    // A receiver that fell behind has lost the oldest events and goes on
    // with the oldest still held.
    if (std::optional<LanEvent> event = events.next(kBridgePoll)) emit_lan_event(emit, *event);
  }
}

}  // namespace

void emit_lan_event(const EmitFn& emit, const LanEvent& event) {
  Result<Json> payload = parse_json_strict(event.payload_json());
  if (!payload) return;
  emit(std::string(event.name()), *payload);
}

LanServiceConfig LanTransferState::config() {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void LanTransferState::update_config(const std::function<void(LanServiceConfig&)>& change) {
  std::lock_guard lock(config_mutex_);
  change(config_);
}

LanResult<std::shared_ptr<LanService>> LanTransferState::service() {
  std::lock_guard lock(service_mutex_);
  if (std::shared_ptr<LanService> open = service_.load()) return open;
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> opened, LanService::open(config(), options_));
  service_.store(opened);
  return opened;
}

Status LanTransferState::ensure_started(const EmitFn& emit) {
  spdlog::info("[lan] ensure_started: begin");
  LanResult<std::shared_ptr<LanService>> opened = service();
  if (!opened) {
    spdlog::warn("[lan] ensure_started: service() failed: {}", opened.error().debug());
    return fail(to_error(opened.error()));
  }
  spdlog::info("[lan] ensure_started: service ready, fingerprint={}", (*opened)->fingerprint());
  {
    std::lock_guard lock(started_mutex_);
    if (!started_) {
      started_ = true;
      bridge_ = std::jthread(run_bridge, (*opened)->subscribe(), emit);
    }
  }
  spdlog::info("[lan] ensure_started: calling service.start()");
  if (LanStatus started = (*opened)->start(); !started) {
    spdlog::warn("[lan] ensure_started: start failed: {}", started.error().debug());
    return fail(to_error(started.error()));
  }
  if (spdlog::should_log(spdlog::level::info)) {
    std::optional<Endpoint> bound = (*opened)->local_address();
    spdlog::info("[lan] ensure_started: start OK, local_addr={}", bound ? "Some(" + bound->text() + ")" : "None");
  }
  return {};
}

void LanTransferState::stop() {
  std::jthread bridge;
  {
    std::lock_guard lock(started_mutex_);
    bridge = std::move(bridge_);
  }
  bridge = {};  // requests the stop and joins
  std::shared_ptr<LanService> service;
  {
    // An open under way ends first, and its service is stopped too.
    std::lock_guard lock(service_mutex_);
    service = service_.load();
  }
  if (service) service->stop();
}

EmitFn app_emitter(host::App& app) {
  return [&app](const std::string& name, const Json& payload) {
    // An offer or a pairing request waits for a person's answer. With no
    // page to ask it (the main window's page was released while hidden, or
    // never loaded) the window is shown and the request waits for its page.
    bool needs_person = name == "lan://incoming" || name == "lan://pair";
    if (needs_person && !app.events().listening(host::kMainWindowLabel, name)) {
      if (std::shared_ptr<host::Window> main = app.window(host::kMainWindowLabel)) {
        app.events().hold(host::kMainWindowLabel, name, payload);
        app.loop().post([main] {
          (void)main->request(host::WindowRequest::kShow);
          (void)main->request(host::WindowRequest::kSetFocus);
        });
      }
    }
    app.emit(name, payload);
  };
}

void spawn_lan_autostart(host::App& app) {
  std::shared_ptr<LanTransferState> state = app.state().get<LanTransferState>();
  if (!state) return;
  boost::asio::post(app.runtime().blocking(), [state, emit = app_emitter(app)] {
    spdlog::info("[lan] autostart: task entered");
    if (Status started = state->ensure_started(emit); !started) {
      spdlog::warn("[lan] autostart: LAN service startup failed: {}", started.error().text());
    }
  });
}

void stop_lan(const host::StateStore& state) {
  if (std::shared_ptr<LanTransferState> lan = state.get<LanTransferState>()) lan->stop();
}

Result<std::filesystem::path> resolve_history_file(LanStorage& store, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(keys::kLanFileUnavailable);
  std::filesystem::path file(path);
  if (!file.is_absolute()) return fail(keys::kLanFileUnavailable);
  LanResult<bool> known = store.save_path_used(path);
  if (!known) return fail(to_error(known.error()));
  if (!*known) return fail(keys::kLanFileUnavailable);
  return file;
}

}  // namespace qm::lan
