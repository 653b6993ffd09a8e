/*
 * Takes the record's lock and hands the outcome to note_node_answer, which therefore runs with the
 * lock held.
 */
#include "connection/node_answer.h"

#include "connection/connection_record.h"

namespace qm {

void report_node_answer(ConnectionRecordLock& record, host::EventHub* events, const ControllerAccess& seen, bool answered) {
  LockedConnectionRecord locked = record.lock();
  if (locked.poisoned()) return;
  note_node_answer(*locked, events, seen, answered);
}

}  // namespace qm
