#pragma once

// An Elevator for tests: runs the program as the test's own user (the
// stand-in TUN service needs no rights), with the test's environment plus
// `extra`, or acts out the user declining the request, or an elevation that
// cannot start at all. Records every argument vector it was given.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/elevator.h"

namespace qm::test {

class TestElevator final : public platform::Elevator {
 public:
  enum class Mode { kRun, kDecline, kFail };
  explicit TestElevator(std::vector<std::pair<std::string, std::string>> extra = {}) : extra_(std::move(extra)) {}

  Result<platform::ElevatedResult> run(const platform::ElevatedCommand& command) override;

  void set_mode(Mode mode);
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::vector<std::pair<std::string, std::string>> extra_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::kRun;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace qm::test
