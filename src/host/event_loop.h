#pragma once

// The event loop on the main thread: GLib's default main context, which GTK
// also runs on, so one loop serves windowed and headless runs alike. The
// dispatcher, synchronous commands and window requests all run here.

#include <functional>

namespace qm::host {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();

  // Queues `fn` to run on the loop thread. Safe from any thread; never runs
  // `fn` inline, even when called on the loop thread.
  void post(std::function<void()> fn);

  // Runs until quit(). SIGINT and SIGTERM ask the loop to quit.
  void run();
  void quit();
  bool on_loop_thread() const;

  // Called on the loop thread when SIGINT/SIGTERM arrives, instead of quit().
  void set_signal_handler(std::function<void()> handler);

 struct Impl;

 private:
  Impl* impl_;
};

}  // namespace qm::host
