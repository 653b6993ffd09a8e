#pragma once

// A recording Notifier for tests: remembers what it was asked to show and
// answers with a scripted result.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifications.h"

namespace qm::platform {

class FakeNotifier final : public Notifier {
 public:
  Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(title, body);
    return answer_;
  }
  Status available() override {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  void answer_with(Status answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  Status answer_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace qm::platform
