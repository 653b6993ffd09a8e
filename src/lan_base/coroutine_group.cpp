#include "lan_base/coroutine_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

namespace qm::lan {

namespace asio = boost::asio;

struct CoroutineGroup::State {
  struct Task {
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::uint64_t, Task> tasks;
  std::uint64_t next = 0;
  bool stopped = false;
};

CoroutineGroup::CoroutineGroup(asio::io_context& io) : io_(io), state_(std::make_shared<State>()) {}

CoroutineGroup::~CoroutineGroup() { stop(); }

bool CoroutineGroup::spawn(std::function<asio::awaitable<void>()> make, asio::any_io_executor executor) {
  auto cancel = std::make_shared<asio::cancellation_signal>();
  if (!executor) executor = asio::make_strand(io_);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    id = state_->next++;
    state_->tasks[id] = State::Task{executor, cancel};
  }
  // The coroutine is created on its strand, so even its first steps never
  // race the cancellation posted there.
  asio::co_spawn(
      executor, [make = std::move(make)]() { return make(); },
      asio::bind_cancellation_slot(cancel->slot(), [state = state_, id, cancel](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const boost::system::system_error& ex) {
            if (ex.code() != asio::error::operation_aborted) spdlog::warn("lan_service: task ended: {}", ex.what());
          } catch (const std::exception& ex) {
            spdlog::warn("lan_service: task ended: {}", ex.what());
          }
        }
        {
          std::lock_guard lock(state->mutex);
          state->tasks.erase(id);
        }
        state->ended.notify_all();
      }));
  return true;
}

void CoroutineGroup::stop() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  // A task that had not reached its first wait when the signal came would
  // miss it, so the signal is repeated until every task has ended.
  while (!state_->tasks.empty()) {
    for (auto& [id, task] : state_->tasks) {
      asio::post(task.executor, [cancel = task.cancel] { cancel->emit(asio::cancellation_type::all); });
    }
    state_->ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return state_->tasks.empty(); });
  }
}

}  // namespace qm::lan
