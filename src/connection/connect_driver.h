#pragma once

// The driver of the connect's pure step (connect_step.h): it carries out
// each action and feeds back how it went. Every action takes the record's
// lock only for its own change of the record (a state move, the status
// line, a log line, the core put into its slot); what waits (the conflict
// scan, the core's start in the TUN service, its port, its readiness, the
// backup's flush, the egress answer, the TUN service's replies) runs with
// the lock free. Readers meanwhile see each phase in the published view; a
// disconnect or the exit raises the interrupt, which ends the wait under
// way at once (wake_signal.h), and the failure's clean-up follows.
//
// REQUIRES: the caller began the record's operation (record_operation.h)
// and holds no lock of the record; the record's mode and switch flag are
// the connect's from the start. The driver leaves the state CONNECTED, or
// FAILED (or where a stage that found the set-up missing left it), and the
// operation under way: the caller's outcome handling ends it.
//
// Two loops over the same actions: a coroutine that runs each action on the
// blocking pool (the page's connect), and one on the caller's thread (the
// supervisor's restart, the mode switch, tests and the benchmark).

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "connection/connection_record.h"

namespace qm {

namespace host {
class EventHub;
class Runtime;
}  // namespace host

// Runs the connect on the calling thread. Answers the failure's reason.
Status run_connect(ConnectionRecordLock& record, host::EventHub* events);

// The same as a coroutine on `runtime`'s io context: between actions it
// holds no thread, each action runs on the blocking pool.
boost::asio::awaitable<Status> drive_connect(ConnectionRecordLock& record, host::EventHub* events,
                                             host::Runtime& runtime);

}  // namespace qm
