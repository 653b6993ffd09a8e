#pragma once

// The application's holder of LAN sharing: its copy of the configuration,
// the service once opened, and the bridge that carries the service's events
// to the front end as "lan://…" events.
//
// service() opens the service on first use under "lan service lock"; a
// failed open is not kept, so the next use tries again. opened() answers
// the open service without waiting for an open under way. ensure_started()
// opens it, starts the bridge once per process (before the start, so a
// failed start leaves it running and a later one does not add a second),
// and starts the service. stop() ends the bridge and the service; the exit
// handler calls it while the application still exists.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "host/app.h"
#include "host/state_store.h"
#include "lan_service/lan_service.h"

namespace qm::lan {

// How an event reaches the front end: the application's emit in the
// program, a recorder in tests.
using EmitFn = std::function<void(const std::string& name, const Json& payload)>;

// "lan://devices", "lan://incoming", ... with the record's JSON form; a
// payload that cannot be read back is dropped.
void emit_lan_event(const EmitFn& emit, const LanEvent& event);

class LanTransferState {
 public:
  explicit LanTransferState(LanServiceConfig config, LanServiceOptions options = {})
      : config_(std::move(config)), options_(std::move(options)) {}
  ~LanTransferState() { stop(); }
  LanTransferState(const LanTransferState&) = delete;
  LanTransferState& operator=(const LanTransferState&) = delete;

  LanResult<std::shared_ptr<LanService>> service();
  // Null until service() has opened it.
  std::shared_ptr<LanService> opened() { return service_.load(); }
  LanServiceConfig config();
  // Changes the configuration under its lock; an open service keeps the
  // values it was opened with.
  void update_config(const std::function<void(LanServiceConfig&)>& change);

  // Errors: the message key of the failure ("native.lanError").
  Status ensure_started(const EmitFn& emit);
  // Ends the bridge and stops the service. Idempotent.
  void stop();

 private:
  std::mutex config_mutex_;  // "lan config lock"
  LanServiceConfig config_;
  LanServiceOptions options_;
  std::mutex service_mutex_;  // "lan service lock": one open at a time
  std::atomic<std::shared_ptr<LanService>> service_;
  std::mutex started_mutex_;  // "lan started lock"
  bool started_ = false;
  std::jthread bridge_;
};

// The application's emit for ensure_started.
EmitFn app_emitter(host::App& app);

// Starts the service on the blocking pool at start-up; a failure is logged
// ("[lan] autostart: LAN service startup failed: <key>") and left for the
// user to retry.
void spawn_lan_autostart(host::App& app);

// The exit step: ends the bridge and the service.
void stop_lan(const host::StateStore& state);

// Only files that the transfer history knows, by exact text. Errors:
// "native.lanFileUnavailable" (NUL, relative, unknown), the store's key.
Result<std::filesystem::path> resolve_history_file(LanStorage& store, std::string_view path);

}  // namespace qm::lan
