#pragma once

// An Internet Settings store for tests of its callers: it forwards every
// call to a real store (the file store, usually) and injects the faults a
// desktop's store can show, which the real one cannot be made to show on
// demand: a refused open, the failure of one particular change, another
// program that rewrites the values after each change.
//
// The faults may be changed at any time; keys opened earlier see the new
// ones from their next call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/internet_settings.h"

namespace qm::test {

struct StoreFaults {
  // Fails open() with this key when not empty.
  std::string open_error;
  // Fails the Nth change (a write, a remove or a batch, counted from 1 over
  // the wrapper's life) with an I/O error, before the real store sees it;
  // 0 fails none. A key opened for reading only is refused by the real
  // store and counts no change.
  std::size_t fail_change_number = 0;
  // Runs after every successful change made through the wrapper, as
  // another program that rewrites the values would. Changes it makes
  // through `store` (the wrapper) do not run it again.
  std::function<void(platform::InternetSettings& store)> after_change;

  static StoreFaults refuse_open(std::string key) {
    StoreFaults faults;
    faults.open_error = std::move(key);
    return faults;
  }
  static StoreFaults fail_change(std::size_t number) {
    StoreFaults faults;
    faults.fail_change_number = number;
    return faults;
  }
  static StoreFaults after_each_change(std::function<void(platform::InternetSettings& store)> hook) {
    StoreFaults faults;
    faults.after_change = std::move(hook);
    return faults;
  }
};

class FaultyInternetSettings final : public platform::InternetSettings {
 public:
  explicit FaultyInternetSettings(std::shared_ptr<platform::InternetSettings> real);
  ~FaultyInternetSettings() override;

  void set_faults(StoreFaults faults);

  Result<std::unique_ptr<platform::InternetSettingsKey>> open(platform::KeyAccess access) override;
  void notify(platform::Notification what) override;
  std::uint64_t notification_count(platform::Notification what) const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::test
