#pragma once

// The async runtime and every pool the client's work runs on; it owns and
// joins them all (the README's concurrency section says which a new feature
// uses).
//
// Every thread the client has, and why (the soak's idle count is the sum of
// what has started by then):
//
// The runtime's pools:
//   io        1    coroutines and socket I/O: the bridge, the page server,
//                  add_async bodies (among them the lan_* commands that
//                  wait for a peer, its user or a file dialog, each for as
//                  long as that takes, without a thread), the connection
//                  lock's waiters, the connect's driver between its steps,
//                  the delay probes (up to kMaxDelayProbes at once, each a
//                  coroutine whose requests curl runs on this context:
//                  net/async_http_client.h) and the LAN service's server
//                  (lan_http/http_server.h), discovery (lan_discovery/)
//                  and transfers (their file and store work goes to
//                  blocking; its stop waits for its own coroutines only);
//                  one thread, so no hops on the hot path
//   blocking  8    bodies that touch files, start processes or work under a
//                  lock, so those never stall I/O (each step of a connect,
//                  its waits for the core included, and the lan_* commands
//                  of the store, files and the service's start and stop);
//                  also the LAN service's received and sent files and its
//                  store, awaited by its coroutines (one write in flight
//                  per upload)
//   network   8    bodies that wait on remote peers (downloads, node and
//                  network checks, unlock checks, the update check) and the
//                  fan-out of one such call (run_branches), so slow or
//                  hostile servers only ever hold these threads and never the
//                  ones state, settings and disconnect need
//   speed     2    speed tests, one thread for each allowed at once
//                  (kMaxSpeedTests): each moves as much as the line carries
//                  for 10 s, work that would crowd the io thread
//   fetch     2    the user's own subscription fetches, so they never queue
//                  behind background downloads on the network pool
// Every pool but io and blocking starts with its first task: most runs use
// some of them rarely, and idle threads still cost memory.
//
// Beside the runtime, each owned and joined by its owner's stop (none
// detached). For the whole run, from the start:
//   main                 the desktop event loop (GTK, or the headless loop)
//   GLib's worker   1    "gmain", GLib's own (its context and D-Bus work)
//   log flusher     1    spdlog's periodic flush (shell/logging.cpp)
//   host look-ups   3    the system resolver blocks without a deadline: a
//                        hung one holds only these (platform/host_lookup.h)
//   single instance 1    answers a second start (platform/single_instance)
//   supervisor      1    watches the core and the connection's guard
//                        (connection/supervisor.h); idle when disconnected
// The connection's followers have no thread: the traffic stream
// (traffic/traffic_stream.h), the connections reader
// (traffic/connections_reader.h) and the tray's speed (desktop/tray_speed.h)
// are coroutines on io, woken by the changes they follow.
// From a first use until the end of the run:
//   LAN transfers   1    forwards transfer updates to the store and events
//                        in order (lan_service/transfer_tasks.h)
//   LAN event bridge 1   hands the service's events to the pages
//                        (lan_commands/lan_transfer.h)
//   tied starter    1    forks the children that must die with the process:
//                        the kernel ties them to the forking thread, which
//                        must therefore live as long as the process
//                        (platform/spawn_linux.cpp)
//   speed window    1    saves its position after a move, from its first
//                        opening (desktop/speed_window.h)
// While there is work for them:
//   child reaper    1    waits for adopted children to exit, while any is
//                        left (platform/child_reaper_linux.cpp)
//   core tasks           the core's two output readers and the connection's
//                        short checks, on the connection's TaskGroup, while
//                        a core runs
//
// No call makes a pool or a thread of its own: callers hand in one of the
// pools above (tests hand in pools of their own).
//
// Each thread carries a name (platform/thread_name.h), as top -H and
// /proc/<pid>/task/*/comm show it: qm-io, qm-blocking, qm-network,
// qm-speed, qm-fetch, qm-log-flush, qm-host-lookup, qm-instance,
// qm-supervisor, qm-lan-transfer, qm-lan-events, qm-tied-start,
// qm-speed-window, qm-reaper, qm-core-output, and for the connection's
// short checks qm-egress-check, qm-port-check, qm-proxy-backup and
// qm-flush. main keeps the program's name; GLib names its own.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/run_on.h"

namespace qm::host {

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own
// executor with the result (base/run_on.h says how).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_on_pool(boost::asio::thread_pool& pool, F fn) {
  return run_on(pool.get_executor(), std::move(fn));
}

// The sizes of the pools that start on first use.
struct PoolSizes {
  unsigned network = 8;
  unsigned speed = 2;  // kMaxSpeedTests (checked in probing)
  unsigned fetch = 2;
};

class Runtime {
 public:
  Runtime(unsigned io_threads, unsigned blocking_threads, unsigned network_threads = PoolSizes{}.network);
  Runtime(unsigned io_threads, unsigned blocking_threads, PoolSizes sizes);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& network() { return network_.get(); }
  boost::asio::thread_pool& speed() { return speed_.get(); }
  boost::asio::thread_pool& fetch() { return fetch_.get(); }

  // Runs `fn` on the blocking (network) pool and resumes the caller on the
  // io_context with its result. REQUIRES: awaited from a coroutine on io().
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    return run_on_pool(blocking_, std::move(fn));
  }
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run_network(F fn) {
    return run_on_pool(network(), std::move(fn));
  }

  // Lets queued work finish: the blocking and other pools are joined, then the io
  // threads run until nothing is left, for at most `drain` (tasks still
  // waiting then are abandoned). Idempotent.
  void shutdown(std::chrono::milliseconds drain = std::chrono::seconds(2));

 private:
  boost::asio::io_context io_;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<WorkGuard> work_;
  boost::asio::thread_pool blocking_;
  // A pool made on first use.
  class LazyPool {
   public:
    // `name`: what its threads are called (platform/thread_name.h).
    explicit LazyPool(unsigned threads, const char* name = "qm-pool") : threads_(threads), name_(name) {}
    boost::asio::thread_pool& get();
    // A task posted after this is abandoned.
    void join();

   private:
    unsigned threads_;
    const char* name_;
    std::mutex mutex_;
    std::unique_ptr<boost::asio::thread_pool> pool_;  // null until first used
  };
  LazyPool network_;
  LazyPool speed_;
  LazyPool fetch_;
  std::vector<std::thread> io_threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned running_ = 0;
  bool stopped_ = false;
};

}  // namespace qm::host
