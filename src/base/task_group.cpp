#include "base/task_group.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace qm {

TaskGroup::~TaskGroup() { stop_and_join(); }

void TaskGroup::join_finished() {
  // A finished task's thread is past its body, so joining it does not wait
  // for more than the thread's own end.
  std::erase_if(entries_, [](Entry& entry) {
    if (!entry.done->load()) return false;
    entry.thread.join();
    return true;
  });
}

Result<std::stop_source> TaskGroup::start(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return fail("stopping");
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([task = std::move(task), done](std::stop_token token) {
      struct MarkDone {
        std::atomic<bool>& done;
        ~MarkDone() { done.store(true); }
      } mark{*done};
      task(std::move(token));
    });
    std::stop_source source = thread.get_stop_source();
    entries_.push_back(Entry{std::move(done), std::move(thread)});
    return source;
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
}

void TaskGroup::stop_and_join() {
  std::list<Entry> running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    running.swap(entries_);
  }
  // Outside the lock: a task that is just ending may still want to start a
  // task of its own, which is refused rather than deadlocked.
  for (Entry& entry : running) entry.thread.request_stop();
  for (Entry& entry : running) entry.thread.join();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qm
