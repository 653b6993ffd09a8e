#pragma once

// The live transfers, sent and received. Every producer (send jobs, their
// progress pollers, receptions) reports TransferUpdates without waiting; one
// forwarding thread applies them in order: it alone changes the task table,
// raises the Transfer and Progress events and writes the history row when a
// task ends (the store write stays off the network threads). Whoever holds
// the table last may do so after the service that made it has gone; what
// it applies then reaches no one.
//
// ProgressReporter is the throttle of one task: at most one Progress every
// 200 ms while incomplete; a report that reaches the total always passes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lan_base/events.h"
#include "lan_base/front_records.h"
#include "lan_base/storage.h"

namespace qm::lan {

struct TransferUpdate {
  enum class Kind { kUpsert, kProgress, kFinished };
  Kind kind = Kind::kUpsert;
  TransferRecord record;        // kUpsert, kFinished
  TransferProgress progress;    // kProgress (speed 0, no remaining time)
};

TransferUpdate upsert_update(TransferRecord record);
TransferUpdate finished_update(TransferRecord record);
TransferUpdate progress_update(std::string task_id, std::uint64_t done, std::uint64_t total);

// The history row of a task that ended with `record` at `finished_at`.
HistoryRecord history_row(const TransferRecord& record, std::optional<std::int64_t> finished_at);

class TransferTasks {
 public:
  using WallClock = std::function<std::optional<std::int64_t>()>;
  TransferTasks(EventChannel::Sender events, std::shared_ptr<LanStorage> store, WallClock wall);
  // Applies what is queued, then stops the forwarding thread.
  ~TransferTasks();
  TransferTasks(const TransferTasks&) = delete;
  TransferTasks& operator=(const TransferTasks&) = delete;

  // Never waits.
  void send(TransferUpdate update);
  // Copies of the live records, in no particular order.
  std::vector<TransferRecord> snapshot();
  // Waits until every update sent before the call has been applied.
  void flush();

  // One update: the forwarding thread's work (tests call it directly).
  void apply(const TransferUpdate& update);

 private:
  void forward(std::stop_token stop);

  EventChannel::Sender events_;
  std::shared_ptr<LanStorage> store_;
  WallClock wall_;
  std::mutex tasks_mutex_;  // "tasks lock"
  std::map<std::string, TransferRecord> tasks_;
  std::mutex queue_mutex_;
  std::condition_variable_any queue_changed_;
  std::deque<TransferUpdate> queue_;
  std::uint64_t sent_ = 0;
  std::uint64_t applied_ = 0;
  std::jthread forwarder_;
};

class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{200};

  // No sink: every report is dropped.
  ProgressReporter(std::shared_ptr<TransferTasks> sink, std::string task_id, std::uint64_t total,
                   Clock::time_point created = Clock::now());
  void report(std::uint64_t done, Clock::time_point now = Clock::now());

 private:
  std::shared_ptr<TransferTasks> sink_;
  std::string task_id_;
  std::uint64_t total_;
  Clock::time_point last_;
};

}  // namespace qm::lan
