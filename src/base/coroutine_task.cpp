#include "base/coroutine_task.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "base/change_notice.h"

namespace qm {

namespace asio = boost::asio;

struct CoroutineTask::State {
  explicit State(const asio::any_io_executor& executor_in) : executor(executor_in) {}
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;  // emitted on `executor` only
  std::string what;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  // For the coroutines awaiting the end; between waits it holds no timer.
  ChangeNotice ended_notice;
};

namespace {

void log_end(const std::string& what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) spdlog::warn("{} ended: {}", what, e.what());
  } catch (const std::exception& e) {
    spdlog::warn("{} ended: {}", what, e.what());
  }
}

// The signal is the executor's to emit; the emission is remembered by the
// coroutine's cancellation state even between two of its waits.
void post_cancel(const std::shared_ptr<CoroutineTask::State>& state) {
  asio::post(state->executor, [state] { state->cancel.emit(asio::cancellation_type::all); });
}

}  // namespace

CoroutineTask::CoroutineTask(asio::any_io_executor executor, asio::awaitable<void> body, std::string what)
    : state_(std::make_shared<State>(executor)) {
  state_->what = std::move(what);
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr error) {
                   log_end(state->what, error);
                   {
                     std::lock_guard lock(state->mutex);
                     state->ended = true;
                   }
                   state->ended_changed.notify_all();
                   state->ended_notice.notify();
                 }));
}

CoroutineTask::~CoroutineTask() { cancel(); }

void CoroutineTask::cancel() { post_cancel(state_); }

bool CoroutineTask::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool CoroutineTask::stop(std::chrono::milliseconds limit) {
  cancel();
  std::unique_lock lock(state_->mutex);
  return state_->ended_changed.wait_for(lock, limit, [this] { return state_->ended; });
}

asio::awaitable<bool> CoroutineTask::stop_async(std::chrono::milliseconds limit) {
  std::shared_ptr<State> state = state_;
  // The count first: an end between this and the look below is not lost.
  std::uint64_t seen = state->ended_notice.count();
  auto ended = [&state] {
    std::lock_guard lock(state->mutex);
    return state->ended;
  };
  if (ended()) co_return true;
  post_cancel(state);
  (void)co_await state->ended_notice.wait(seen, std::chrono::steady_clock::now() + limit);
  co_return ended();
}

}  // namespace qm
