#include "base/change_notice.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace qm {

void ChangeNotice::notify() {
  std::vector<AsyncWake> woken;
  {
    std::lock_guard lock(mutex_);
    ++count_;
    woken.swap(waiters_);
  }
  for (const AsyncWake& waiter : woken) waiter.set();
}

std::uint64_t ChangeNotice::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void ChangeNotice::remove(const AsyncWake& waiter) const {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, waiter);
}

boost::asio::awaitable<std::uint64_t> ChangeNotice::wait(std::uint64_t seen, Clock::time_point deadline) const {
  AsyncWake waiter(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (count_ != seen) co_return count_;
    waiters_.push_back(waiter);
  }
  // Leaves the list however the wait ends: woken (then it is gone already),
  // at the deadline, or cancelled (a cancelled coroutine throws at its next
  // co_await, here or later).
  struct Leave {
    const ChangeNotice& notice;
    const AsyncWake& waiter;
    ~Leave() { notice.remove(waiter); }
  } leave{*this, waiter};
  (void)co_await waiter.wait_until(deadline);
  co_return count();
}

}  // namespace qm
