#pragma once

// What a check elsewhere found through the running core's node (the exit
// address check): whether the node answered. Every page shows a node that
// does not answer as such, rather than as a healthy connection.

#include "connection/connection_view.h"
#include "connection/record_handle.h"

namespace qm {

namespace host {
class EventHub;
}  // namespace host

// `answered` false marks the node as not answering, true clears that; only
// while `seen` is the controller of the core that is CONNECTED. A change
// goes to every page as "connection://state" through `events` (when given).
// A poisoned record is left alone. Takes the record's lock.
void report_node_answer(ConnectionRecordLock& record, host::EventHub* events, const ControllerAccess& seen, bool answered);

}  // namespace qm
