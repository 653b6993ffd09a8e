#pragma once

// Stopping the program on a broken invariant. fatal() runs the installed
// hook (the crash log writer once the watchdog is up), prints the message
// with its place to standard error and aborts: no destructor runs, so a
// watchdog guard is never marked as a normal exit.
//
// The hook runs on the failing thread, never from a signal handler, so it
// may allocate and write files; it must not throw and must not wait for a
// lock the failing thread may hold.

#include <source_location>
#include <string_view>

namespace qm {

struct FatalSite {
  std::string_view file;  // empty when the place is not known
  unsigned line = 0;
};

using FatalHook = void (*)(const FatalSite& site, std::string_view message);

// Installs `hook` and returns the one installed before (null at first). A
// hook calls the previous one itself when it wants the chain to go on.
FatalHook set_fatal_hook(FatalHook hook);

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// Makes std::terminate (an exception that escaped a thread, a noexcept
// violation) run the fatal hook first, then the terminate handler that was
// installed before. Idempotent.
void route_terminate_to_fatal_hook();

}  // namespace qm
