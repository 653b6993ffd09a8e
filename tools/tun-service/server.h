#pragma once

// The stand-in service's listener ("--serve"): 127.0.0.1:<port>, one request
// and one reply per connection, each read and answered by the one of a few
// worker threads that accepted it. A
// request must open with the installed key and the request's associated
// data, and must not be a replay: a "time" more than 60 s away from the
// service's clock, or an "id" already seen within that window, is answered
// with the error "tun.requestRefused" (the real service should do the same).
// The behaviour file's faults shape the reply.
//
// Runs until SIGTERM or SIGINT; the hosted core is ended first. Exit code 0,
// or 1 when the port cannot be bound.

#include "behaviour.h"

namespace qm::standin {

int serve(const Behaviour& behaviour);

}  // namespace qm::standin
