#include "lan_service/cancel_tokens.h"

#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::lan {

namespace asio = boost::asio;

struct CancelToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_waiter = 0;
  std::map<std::uint64_t, std::function<void()>> waiters;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    waiters.swap(state_->waiters);
  }
  for (auto& [id, wake] : waiters) wake();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

namespace {

// Removes a waiter however its wait ends.
struct WaiterGuard {
  std::shared_ptr<CancelToken::State> state;
  std::uint64_t id;
  ~WaiterGuard() {
    std::lock_guard lock(state->mutex);
    state->waiters.erase(id);
  }
};

}  // namespace

asio::awaitable<void> CancelToken::wait() const {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) co_return;
    id = state_->next_waiter++;
    std::weak_ptr<asio::steady_timer> weak = timer;
    state_->waiters[id] = [weak, executor = timer->get_executor()] {
      asio::post(executor, [weak] {
        // An expiry in the past also ends a wait that starts after this.
        if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
      });
    };
  }
  WaiterGuard guard{state_, id};
  while (!cancelled()) {
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

void CancelTable::put(const std::string& id, CancelToken token) {
  std::lock_guard lock(mutex_);
  tokens_.insert_or_assign(id, std::move(token));
}

CancelToken CancelTable::get_or_create(const std::string& id) {
  std::lock_guard lock(mutex_);
  return tokens_.try_emplace(id).first->second;
}

std::optional<CancelToken> CancelTable::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void CancelTable::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  tokens_.erase(id);
}

bool CancelTable::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(id);
  if (it == tokens_.end()) return false;
  it->second.cancel();
  return true;
}

}  // namespace qm::lan
