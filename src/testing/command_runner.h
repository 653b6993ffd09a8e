#pragma once

// Runs commands the way the dispatcher does: from a command table on a
// runtime of the test's own, each call answered by frames through its
// responder. CallAnswers records those frames and knows when no more can
// come (the responder is gone). Test-only.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/result.h"
#include "host/command_table.h"
#include "host/invoke.h"
#include "host/runtime.h"
#include "host/state_store.h"

namespace qm::test {

class CallAnswers : public std::enable_shared_from_this<CallAnswers> {
 public:
  // The sink of one call. It keeps a token alive as long as the responder
  // holds it, so `settled` can tell when no answer can come any more.
  host::FrameSink sink() {
    auto token = std::make_shared<int>(0);
    {
      std::lock_guard lock(mutex_);
      responder_alive_ = token;
    }
    return [self = shared_from_this(), token](std::string frame) {
      std::lock_guard lock(self->mutex_);
      self->frames_.push_back(*parse_json_strict(frame));
      self->arrived_.notify_all();
    };
  }

  bool answered() const {
    std::lock_guard lock(mutex_);
    return !frames_.empty();
  }

  // The first answer frame, waiting at most `limit`.
  std::optional<Json> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [this] { return !frames_.empty(); })) return std::nullopt;
    return frames_.front();
  }

  // Waits (at most `limit`) until the responder is gone, then answers how
  // many frames the call produced in all.
  std::size_t settled_count(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (responder_alive_.expired() || std::chrono::steady_clock::now() > deadline) return frames_.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> frames_;
  std::weak_ptr<int> responder_alive_;
};

// The answer frame as a Result: the value, or the error text as the key.
inline Result<Json> answer_of(const std::optional<Json>& frame) {
  if (!frame) return fail("no answer in time");
  if (frame->value("ok", false)) return frame->at("value");
  return fail(frame->value("error", std::string("no error text")));
}

class CommandRunner {
 public:
  explicit CommandRunner(std::shared_ptr<const host::StateStore> state, unsigned blocking_threads = 2,
                         unsigned network_threads = 2)
      : state_(std::move(state)), runtime_(1, blocking_threads, network_threads) {}

  host::CommandTable& table() { return table_; }
  host::Runtime& runtime() { return runtime_; }

  // Dispatches one call; its frames arrive in the returned record.
  std::shared_ptr<CallAnswers> start(std::string cmd, Json args = Json::object()) {
    auto answers = std::make_shared<CallAnswers>();
    host::Invoke call;
    call.cmd = std::move(cmd);
    call.args = std::move(args);
    call.window = "main";
    call.state = state_;
    call.responder = host::Responder(++next_id_, answers->sink());
    EXPECT_TRUE(table_.dispatch(call, runtime_)) << call.cmd << " is not in the table";
    return answers;
  }

  // Dispatches and waits for the answer.
  Result<Json> run(std::string cmd, Json args = Json::object(),
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return answer_of(start(std::move(cmd), std::move(args))->wait(limit));
  }

 private:
  std::shared_ptr<const host::StateStore> state_;
  host::CommandTable table_;
  std::int64_t next_id_ = 0;
  host::Runtime runtime_;  // last: its threads stop before the table goes
};

}  // namespace qm::test
