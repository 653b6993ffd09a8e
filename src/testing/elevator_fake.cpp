/*
 * Records each command, checks its arguments, then fails, reports a decline or runs the program,
 * depending on the mode.
 */
#include "testing/elevator_fake.h"

#include "platform/process.h"

namespace qm::test {

Result<platform::ElevatedResult> TestElevator::run(const platform::ElevatedCommand& command) {
  Mode mode;
  {
    // Released before the program runs, so calls() and set_mode() need not wait for it.
    std::lock_guard lock(mutex_);
    calls_.push_back(command.argv);
    mode = mode_;
  }
  // Runs after the recording, so calls() also lists a refused command, and before any mode takes
  // effect.
  RETURN_IF_ERROR(platform::check_elevated_argv(command.argv));
  if (mode == Mode::kFail) return fail("Permission denied (os error 13)", "test elevator set to fail");
  if (mode == Mode::kDecline) {
    platform::ElevatedResult declined;
    declined.outcome = platform::ElevationOutcome::kDeclined;
    declined.status.code = 126;
    return declined;
  }
  std::vector<std::string> environment = platform::current_environment();
  for (const auto& [name, value] : extra_) {
    // With the "=", HOME does not also erase HOMEPAGE=x; of duplicate names in `extra_` the last
    // wins.
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    environment.push_back(name + "=" + value);
  }
  return platform::run_captured(command.argv, environment, command.limit, command.output_limit);
}

void TestElevator::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::vector<std::vector<std::string>> TestElevator::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace qm::test
