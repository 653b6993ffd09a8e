#include "lan_service/cancel_tokens.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::lan {

namespace asio = boost::asio;

namespace {

// Ends the waiting coroutine's timer on its own executor: a cancel may come
// from any thread, the timer belongs to the waiter's strand.
struct ExpireTimer {
  std::weak_ptr<asio::steady_timer> timer;
  asio::any_io_executor executor;
  void operator()() const {
    asio::post(executor, [timer = timer] {
      // An expiry in the past also ends a wait that starts after this.
      if (auto t = timer.lock()) t->expires_at(asio::steady_timer::time_point::min());
    });
  }
};

}  // namespace

asio::awaitable<void> CancelToken::wait() const {
  if (cancelled()) co_return;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  // Registered for as long as this frame lives, however the wait ends: a
  // destroyed frame (the caller was cancelled) leaves nothing behind. A stop
  // already requested runs the callback here, which only posts.
  std::stop_callback<ExpireTimer> wake(source_.get_token(), ExpireTimer{timer, timer->get_executor()});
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
