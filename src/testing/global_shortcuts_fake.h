#pragma once

// GlobalShortcuts for tests: grabs are a list; chosen combinations are
// refused (as if another program held them) and releases can be made to
// fail. press() plays a key event to the registered callback.

#include <algorithm>
#include <vector>

#include "platform/global_shortcuts.h"

namespace qm::platform {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  Status grab(const KeyCombination& combination) override {
    ++grab_calls_;
    if (is_grabbed(combination)) return {};
    if (unsupported_) return fail(keys::kShortcutsUnsupported);
    if (not_offered_) return fail(kShortcutsNotOffered);
    if (std::find(taken_.begin(), taken_.end(), combination) != taken_.end()) return fail(kShortcutTaken);
    if (fail_grabs_after_ >= 0 && grab_calls_ > fail_grabs_after_) return fail(kShortcutTaken);
    grabbed_.push_back(combination);
    return {};
  }
  Status release(const KeyCombination& combination) override {
    if (fail_releases_) return fail("release failed");
    std::erase(grabbed_, combination);
    return {};
  }
  bool is_grabbed(const KeyCombination& combination) const override {
    return std::find(grabbed_.begin(), grabbed_.end(), combination) != grabbed_.end();
  }
  void on_key(std::function<void(const KeyCombination&, KeyState)> callback) override {
    callback_ = std::move(callback);
  }
  bool session_offers() const override { return !not_offered_; }

  void take(KeyCombination combination) { taken_.push_back(std::move(combination)); }
  void fail_releases(bool on) { fail_releases_ = on; }
  // Every grab answers as a desktop without global keys.
  void unsupported(bool on) { unsupported_ = on; }
  // Every grab answers as a session that offers no global shortcuts.
  void not_offered(bool on) { not_offered_ = on; }
  // Every grab after the next `n` is refused.
  void fail_grabs_after(int n) {
    grab_calls_ = 0;
    fail_grabs_after_ = n;
  }
  void press(const KeyCombination& combination, KeyState state = KeyState::kPressed) {
    if (callback_) callback_(combination, state);
  }
  const std::vector<KeyCombination>& grabbed() const { return grabbed_; }

 private:
  std::vector<KeyCombination> grabbed_;
  std::vector<KeyCombination> taken_;
  bool fail_releases_ = false;
  bool unsupported_ = false;
  bool not_offered_ = false;
  int grab_calls_ = 0;
  int fail_grabs_after_ = -1;
  std::function<void(const KeyCombination&, KeyState)> callback_;
};

}  // namespace qm::platform
