#pragma once

// Runs a blocking body on another executor (a pool) and resumes the
// awaiting coroutine on its own executor with the result: the one way a
// coroutine hands a file, store or lock wait to a pool.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

// The completion of each post is bound to the executor it must run on: a
// plain post(pool, use_awaitable) would resume the coroutine on its own
// executor again and run `fn` there, on the I/O thread. A post is not
// cancellable: once `fn` has started, the coroutine waits for it, so what
// `fn` uses by reference stays alive until it returns.
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on(Executor pool, F fn) {
  auto home = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(boost::asio::bind_executor(pool, boost::asio::use_awaitable));
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
  } else {
    auto result = fn();
    co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
    co_return result;
  }
}

}  // namespace qm
