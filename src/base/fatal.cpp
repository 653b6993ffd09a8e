/*
 * Reports a failure through the installed hook, then ends the process. fatal() and, once routed,
 * std::terminate share run_hook(), whose process-wide flag lets just the first failure reach the
 * hook.
 */
#include "base/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/strings.h"

namespace qm {

namespace {

std::atomic<FatalHook> g_hook{nullptr};
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
std::atomic<bool> g_terminate_routed{false};

void run_hook(const FatalSite& site, std::string_view message) {
  // One report per process: a second failure while the first is being
  // written (another thread, or the hook itself) only waits for the abort.
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  if (FatalHook hook = g_hook.load()) hook(site, message);
}

std::string current_exception_text() {
  std::exception_ptr ex = std::current_exception();
  if (!ex) return "terminate called without an active exception";
  return "uncaught exception: " + exception_text(ex);
}

[[noreturn]] void on_terminate() {
  // A terminate handler is told no source location, so the site stays empty.
  run_hook(FatalSite{}, current_exception_text());
  // Should the previous handler return, the abort below still ends the process.
  if (std::terminate_handler previous = g_previous_terminate.load()) previous();
  std::abort();
}

}  // namespace

FatalHook set_fatal_hook(FatalHook hook) { return g_hook.exchange(hook); }

void fatal(std::string_view message, std::source_location where) {
  run_hook(FatalSite{where.file_name(), where.line()}, message);
  std::fprintf(stderr, "fatal: %.*s at %s:%u\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

void route_terminate_to_fatal_hook() {
  // A second pass would store on_terminate as its own previous handler, and it would then call
  // itself without end.
  if (g_terminate_routed.exchange(true)) return;
  g_previous_terminate.store(std::set_terminate(on_terminate));
}

}  // namespace qm
