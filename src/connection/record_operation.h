#pragma once

// The one long operation on the connection at a time: a connect, an
// automatic restart or a mode switch. Its driver owns the connection's
// progress from its first check to its outcome, but holds the record's lock
// only for each short change; between them (while the core starts, its port
// is awaited, the egress answers) the lock is free, and every holder finds
// the operation under way. Each holder then does what fits:
//   - a disconnect, a profile clear, another connect or switch, a hold
//     (connection_hold.h) and the exit wait for its end (settled_lock.h);
//     a disconnect and the exit raise the interrupt first, so the end comes
//     at the next check of the driver's wait;
//   - the profile and network settings saves answer "native.connectionBusy";
//   - the supervisor leaves the record alone for that round;
//   - readers (load_network_settings, the published view) go on as ever.
//
// While an operation is under way its driver alone uses the core in the
// record's slot, also without the lock (its waits poll it there); others
// only read what never changes once the core started: whether there is
// one, whether the TUN service hosts it, its process id.
//
// REQUIRES for every member: the record's lock.

#include <functional>
#include <utility>
#include <vector>

namespace qm {

class RecordOperation {
 public:
  bool under_way() const { return under_way_; }
  // REQUIRES: !under_way().
  void begin() { under_way_ = true; }
  // Ends the operation (a second call does nothing) and calls every
  // waiter's resume, still under the record's lock: a resume only hands
  // itself on (a post to an executor, a notify), as PoisonMutex's grants do.
  void end() {
    under_way_ = false;
    std::vector<std::move_only_function<void()>> resumes = std::exchange(waiting_, {});
    for (auto& resume : resumes) resume();
  }
  // REQUIRES: under_way(). `resume` is called once, at the end.
  void when_over(std::move_only_function<void()> resume) { waiting_.push_back(std::move(resume)); }

 private:
  bool under_way_ = false;
  std::vector<std::move_only_function<void()>> waiting_;
};

}  // namespace qm
