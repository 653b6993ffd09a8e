#pragma once

// Independent branches of one call, run on a pool instead of a thread per
// branch. Each branch is posted to the pool; the calling thread then runs
// every branch no pool thread has taken yet itself, so a busy pool (or a
// caller that is itself one of the pool's threads) only makes the call
// slower, never stuck; a branch the caller runs itself is bounded by its own
// limits only, so every branch must end by itself within its own limits.
// The wait for branches taken by the pool ends at `limit`: branches own what
// they use (values and shared pointers, never the caller's locals), so one
// still running then finishes on the pool, which the runtime joins at exit,
// and its result is not read. Nothing is detached.
//
// A branch gets a stop token that is requested when the caller's `stop` is,
// and when the limit passes.

#include <chrono>
#include <functional>
#include <stop_token>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace qm::host {

using Branch = std::function<void(std::stop_token)>;

// Answers, per branch, whether it finished within `limit` (a branch that
// threw counts as not finished); only a finished branch's output may be
// read. REQUIRES: every branch writes only what it alone writes.
std::vector<bool> run_branches(boost::asio::thread_pool& pool, std::vector<Branch> branches,
                               std::chrono::steady_clock::duration limit, std::stop_token stop = {});

}  // namespace qm::host
