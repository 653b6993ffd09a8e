#pragma once

// The record's lock for a holder that must not overlap a connect, a restart
// or a mode switch (record_operation.h): taken once no such operation is
// under way. A poisoned lock is handed out at once (the holder answers
// kPoisonedLockText or takes the record over, as before), so a driver that
// failed inside the record cannot leave anyone waiting.
//
// The wait has no deadline of its own: every wait of the operation it waits
// for has one, so it ends when they do, and sooner when the interrupt was
// raised. The awaitable form holds no thread while it waits; it resumes on
// the awaiting coroutine's executor.

#include <boost/asio/awaitable.hpp>

#include "connection/connection_record.h"

namespace qm {

// Waits on the calling thread.
LockedConnectionRecord lock_settled(ConnectionRecordLock& record);

boost::asio::awaitable<LockedConnectionRecord> async_lock_settled(ConnectionRecordLock& record);

// Ends the operation a driver began unless it was ended already: the one
// clean-up for a driver left by an exception, which would otherwise keep
// every waiter waiting. Takes the record's lock when it ends it.
class OperationEnd {
 public:
  explicit OperationEnd(ConnectionRecordLock& record) : record_(&record) {}
  OperationEnd(OperationEnd&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  OperationEnd(const OperationEnd&) = delete;
  OperationEnd& operator=(const OperationEnd&) = delete;
  OperationEnd& operator=(OperationEnd&&) = delete;
  ~OperationEnd();

  // Ends it under the caller's lock and disarms the clean-up.
  void end(ConnectionRecord& record);

 private:
  ConnectionRecordLock* record_;
};

}  // namespace qm
