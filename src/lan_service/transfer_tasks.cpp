/*
 * Moves updates from many threads through one queue to a single forwarding thread. send appends
 * and returns; forward pops an update, lets apply change the task table, write history and raise
 * events, and then counts it. The counters sent_ and applied_ let flush wait for what was queued
 * before it. One mutex guards the queue and counters, another the table, so a slow store write
 * does not hold up send.
 */
#include "lan_service/transfer_tasks.h"

#include "platform/thread_name.h"

namespace qm::lan {

TransferUpdate upsert_update(TransferRecord record) {
  return TransferUpdate{TransferUpdate::Kind::kUpsert, std::move(record), {}};
}

TransferUpdate finished_update(TransferRecord record) {
  return TransferUpdate{TransferUpdate::Kind::kFinished, std::move(record), {}};
}

TransferUpdate progress_update(std::string task_id, std::uint64_t done, std::uint64_t total) {
  TransferUpdate update;
  update.kind = TransferUpdate::Kind::kProgress;
  update.progress = TransferProgress{std::move(task_id), done, total, 0, std::nullopt};
  return update;
}

HistoryRecord history_row(const TransferRecord& record, std::optional<std::int64_t> finished_at) {
  HistoryRecord row;
  row.id = record.id;
  row.direction = std::string(transfer_direction_name(record.direction));
  row.peer_alias = record.peer_alias;
  row.peer_fingerprint = record.peer_fingerprint;
  row.file_name = record.file_name;
  row.size = record.size;
  row.state = std::string(transfer_state_name(record.state));
  row.finished_at = finished_at;
  row.save_path = record.save_path;
  return row;
}

// forwarder_ is the last member, so its thread starts when the queue, the locks and the counters
// already exist.
TransferTasks::TransferTasks(EventChannel::Sender events, std::shared_ptr<LanStorage> store, WallClock wall)
    : events_(std::move(events)), store_(std::move(store)), wall_(std::move(wall)),
      forwarder_([this](std::stop_token stop) {
        platform::name_this_thread("qm-lan-transfer");
        forward(stop);
      }) {}

TransferTasks::~TransferTasks() {
  forwarder_.request_stop();
  forwarder_ = {};  // joins after the queue is drained
}

void TransferTasks::send(TransferUpdate update) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(update));
    ++sent_;
  }
  queue_changed_.notify_all();
}

void TransferTasks::flush() {
  std::unique_lock lock(queue_mutex_);
  // Updates sent after this point do not prolong the wait.
  std::uint64_t target = sent_;
  std::stop_token never;
  queue_changed_.wait(lock, never, [&] { return applied_ >= target; });
}

std::vector<TransferRecord> TransferTasks::snapshot() {
  std::lock_guard lock(tasks_mutex_);
  std::vector<TransferRecord> out;
  out.reserve(tasks_.size());
  for (const auto& [id, record] : tasks_) out.push_back(record);
  return out;
}

void TransferTasks::forward(std::stop_token stop) {
  while (true) {
    TransferUpdate update;
    {
      std::unique_lock lock(queue_mutex_);
      // With a stop requested, the wait still returns at once for a non-empty queue, so the queued
      // updates are applied before the thread ends.
      queue_changed_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      update = std::move(queue_.front());
      queue_.pop_front();
    }
    apply(update);
    {
      std::lock_guard lock(queue_mutex_);
      // Counted after apply, not at the pop: flush then returns with the row written and the event
      // sent.
      ++applied_;
    }
    queue_changed_.notify_all();
  }
}

void TransferTasks::apply(const TransferUpdate& update) {
  switch (update.kind) {
    case TransferUpdate::Kind::kProgress:
      events_.send(LanEvent{LanEventKind::kProgress, update.progress});
      return;
    case TransferUpdate::Kind::kFinished:
      if (update.record.state != TransferState::kPaused) {
        {
          // The lock covers just the erase; the store write and the event follow without it, so
          // snapshot does not wait for the disk.
          std::lock_guard lock(tasks_mutex_);
          tasks_.erase(update.record.id);
        }
        // A failed write leaves the task ended all the same.
        (void)store_->insert_transfer(history_row(update.record, wall_()));
        events_.send(LanEvent{LanEventKind::kTransfer, update.record});
        return;
      }
      [[fallthrough]];  // a paused task stays listed and has no row
    case TransferUpdate::Kind::kUpsert: {
      std::lock_guard lock(tasks_mutex_);
      tasks_[update.record.id] = update.record;
    }
      events_.send(LanEvent{LanEventKind::kTransfer, update.record});
      return;
  }
}

ProgressReporter::ProgressReporter(std::shared_ptr<TransferTasks> sink, std::string task_id, std::uint64_t total,
                                   Clock::time_point created)
    : sink_(std::move(sink)), task_id_(std::move(task_id)), total_(total), last_(created) {}

void ProgressReporter::report(std::uint64_t done, Clock::time_point now) {
  if (!sink_) return;
  // A clock that went backwards counts as no time passed.
  if (done < total_ && (now < last_ || now - last_ < kInterval)) return;
  // A dropped report leaves last_ alone, so the 200 ms run from the last one sent. With total 0, a
  // report of 0 is already complete and passes.
  last_ = now;
  sink_->send(progress_update(task_id_, done, total_));
}

}  // namespace qm::lan
