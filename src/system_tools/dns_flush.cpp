/*
 * Runs the resolver's cache flush through the elevator and turns each way it can end into a
 * Status. The task claims a process-wide flag, then builds the argument vector, then runs it, so a
 * system without a usable resolvectl is refused before the elevator is called.
 */
#include "system_tools/dns_flush.h"

#include <atomic>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qm {

namespace {

constexpr std::size_t kMaxOutput = 4096;

std::atomic_flag g_flush_running;

// Frees the flag on every return path. Create it only after test_and_set has answered false: a
// refused call that owned one would free the running flush's claim.
struct FlushSlot {
  ~FlushSlot() { g_flush_running.clear(); }
};

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Prefers the program's own words, then the signal, then the exit code: "  polkit said no  " gives
// "polkit said no", while a silent exit 3 gives exit_code_message(3).
std::string failure_text(const platform::ElevatedResult& ran) {
  // Output that is not text after the cut is not worth showing.
  std::string_view output = utf8_prefix(ran.output, kMaxOutput);
  std::string trimmed = is_valid_utf8(output) ? std::string(trim(output)) : std::string();
  if (!trimmed.empty()) return trimmed;
  if (ran.status.signalled) return exit_signal_message(ran.status.signal);
  return exit_code_message(static_cast<std::uint32_t>(ran.status.code));
}

}  // namespace

Result<std::vector<std::string>> dns_flush_command(const DnsFlushSetup& setup) {
  std::error_code ec;
  if (!std::filesystem::is_directory(setup.resolved_runtime, ec)) return fail(keys::kDnsFlushUnsupported);
  for (const std::filesystem::path& candidate : setup.resolvectl_candidates) {
    // A relative candidate is skipped even if it exists, since it would depend on the working
    // directory.
    if (candidate.is_absolute() && is_file(candidate)) return std::vector<std::string>{candidate.string(), "flush-caches"};
  }
  return fail(keys::kDnsFlushUnsupported);
}

Status flush_dns_cache_task(platform::Elevator& elevator, const DnsFlushSetup& setup) {
  if (g_flush_running.test_and_set()) return fail(keys::kConnectionBusy);
  FlushSlot slot;
  ASSIGN_OR_RETURN(std::vector<std::string> argv, dns_flush_command(setup));
  Result<platform::ElevatedResult> ran = elevator.run({argv, setup.limit, kMaxOutput});
  if (!ran) return fail_with(keys::kDnsRepairFailed, {{"error", Json(ran.error().text())}});
  if (ran->outcome == platform::ElevationOutcome::kTimedOut) return fail(keys::kDnsRepairTimeout);
  if (ran->outcome == platform::ElevationOutcome::kExited && !ran->status.signalled && ran->status.code == 0) return {};
  return fail_with(keys::kDnsRepairFailed, {{"error", Json(failure_text(*ran))}});
}

}  // namespace qm
