#pragma once

// A coroutine's call onto the event loop: the job is posted there and the
// coroutine waits, holding no thread, for its answer or its deadline. What
// the loop owns (windows, the tray) is only touched on the loop's thread.

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_wake.h"
#include "host/event_loop.h"

namespace qm::host {

// Runs `fn` on `loop` and resumes the awaiting coroutine with its answer,
// or with none when the loop has not run it within `limit` (it is busy or
// has ended): `fn` may still run later then, so it holds what it uses. A
// cancellation of the coroutine ends the wait at once (none).
// REQUIRES: awaited on an executor that runs one handler at a time.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> call_on_loop(EventLoop& loop, F fn,
                                                                           std::chrono::milliseconds limit) {
  using Answer = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<Answer>, "the job answers a value");
  AsyncWake done(co_await boost::asio::this_coro::executor);
  // Written on the loop before the wake is set, read here only after it.
  auto answer = std::make_shared<std::optional<Answer>>();
  loop.post([fn = std::move(fn), answer, done]() mutable {
    *answer = fn();
    done.set();
  });
  if (!co_await done.wait_for(limit)) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace qm::host
