#pragma once

// Waiting for a PoisonMutex from a coroutine without holding a thread:
//
//   auto locked = co_await async_lock(mutex, boost::asio::use_awaitable);
//
// The coroutine is queued in the lock's line with every other waiter and
// resumes on its own executor once the lock is handed to it, so a command
// that waits for a long holder costs nothing but its queued entry. The guard may then be moved to the
// blocking pool for the body and released there.
//
// The waiting task counts as work of its executor, so an io_context does not
// run out of work under it. A queued wait is not cancellable: it ends when
// the holders before it are done.

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "base/poison_mutex.h"

namespace qm::host {

template <class T, class CompletionToken>
auto async_lock(PoisonMutex<T>& mutex, CompletionToken&& token) {
  using Guard = typename PoisonMutex<T>::Guard;
  return boost::asio::async_initiate<CompletionToken, void(Guard)>(
      [&mutex](auto handler) {
        auto target = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
        // The lock may be handed over on any thread, inside whichever holder
        // releases it: only a post happens there.
        mutex.lock_async([handler = std::move(handler), target = std::move(target)](Guard guard) mutable {
          auto resume = target;
          boost::asio::post(std::move(resume), [handler = std::move(handler), target = std::move(target),
                                                guard = std::move(guard)]() mutable {
            std::move(handler)(std::move(guard));
          });
        });
      },
      token);
}

}  // namespace qm::host
