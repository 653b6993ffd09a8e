#pragma once

// Every coroutine the core starts gets a completion handler that logs a
// failure; nothing is spawned detached.

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "base/strings.h"
#include "core_log.h"

namespace qm::core {

inline auto log_if_failed(std::string what) {
  return [what = std::move(what)](std::exception_ptr error) {
    if (error) log_error("{} ended by an exception: {}", what, exception_text(error));
  };
}

template <class Executor, class Awaitable>
void spawn_logged(const Executor& executor, Awaitable&& task, std::string what) {
  boost::asio::co_spawn(executor, std::forward<Awaitable>(task), log_if_failed(std::move(what)));
}

}  // namespace qm::core
