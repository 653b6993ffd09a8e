/*
 * Wraps a settings store so that opens and changes can be made to fail, or be followed by a hook.
 * open() wraps the real key in one that shares the wrapper's state, which is how new faults reach
 * keys already open. Writes, removals and batches take one path: count, maybe fail, forward, run
 * the hook. Reads, saves and restores go straight to the real key.
 */
#include "testing/faulty_internet_settings.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/messages.h"

namespace qm::test {

using platform::InternetSettings;
using platform::InternetSettingsKey;
using platform::KeyAccess;
using platform::RawValue;
using platform::ValueChange;

struct FaultyInternetSettings::State {
  std::shared_ptr<InternetSettings> real;
  std::mutex mutex;  // faults and the change count
  StoreFaults faults;
  std::size_t changes = 0;
  // Shared by all keys of the wrapper, so a change the hook makes through a key it opens itself
  // sees it too.
  std::atomic<bool> in_after_change{false};
};

namespace {

class FaultyKey final : public InternetSettingsKey {
 public:
  FaultyKey(std::unique_ptr<InternetSettingsKey> real, std::shared_ptr<FaultyInternetSettings::State> state,
            InternetSettings& owner, KeyAccess access)
      : real_(std::move(real)), state_(std::move(state)), owner_(owner), access_(access) {}

  Result<std::optional<RawValue>> read(std::string_view name) override { return real_->read(name); }
  Status write(std::string_view name, const RawValue& value) override {
    return changed([&] { return real_->write(name, value); });
  }
  Status remove(std::string_view name) override {
    return changed([&] { return real_->remove(name); });
  }
  Status change(std::span<const ValueChange> changes) override {
    return changed([&] { return real_->change(changes); });
  }
  Result<std::optional<std::string>> save_entries() override { return real_->save_entries(); }
  Result<bool> restore_entries(std::string_view saved) override { return real_->restore_entries(saved); }

 private:
  template <class Change>
  Status changed(Change&& change) {
    if (access_ == KeyAccess::kReadWrite) {
      std::lock_guard lock(state_->mutex);
      ++state_->changes;
      // The failed attempt counts too: with 2 set, the first change passes, the second fails and
      // the third passes. The count is at least 1 here, so 0 matches none.
      if (state_->faults.fail_change_number == state_->changes) return fail(io_error_text(EIO));
    }
    RETURN_IF_ERROR(change());
    run_after_change();
    return {};
  }

  void run_after_change() {
    // Copied under the lock but called after its release: a hook that writes through the store
    // locks the same mutex again in changed(), which would deadlock.
    std::function<void(InternetSettings&)> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->faults.after_change;
    }
    // The hook is tested first, so the flag is not left set when there is none to run.
    if (!hook || state_->in_after_change.exchange(true)) return;
    hook(owner_);
    state_->in_after_change.store(false);
  }

  std::unique_ptr<InternetSettingsKey> real_;
  std::shared_ptr<FaultyInternetSettings::State> state_;
  // A plain reference, so the wrapper must outlive a key whose changes run a hook.
  InternetSettings& owner_;
  KeyAccess access_;
};

}  // namespace

FaultyInternetSettings::FaultyInternetSettings(std::shared_ptr<InternetSettings> real)
    : state_(std::make_shared<State>()) {
  state_->real = std::move(real);
}

FaultyInternetSettings::~FaultyInternetSettings() = default;

// Replaces all the faults but keeps the count: after three changes, fail_change(4) hits the next
// one.
void FaultyInternetSettings::set_faults(StoreFaults faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults = std::move(faults);
}

Result<std::unique_ptr<InternetSettingsKey>> FaultyInternetSettings::open(KeyAccess access) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->faults.open_error.empty()) return fail(state_->faults.open_error);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<InternetSettingsKey> real, state_->real->open(access));
  return std::unique_ptr<InternetSettingsKey>(std::make_unique<FaultyKey>(std::move(real), state_, *this, access));
}

void FaultyInternetSettings::notify(platform::Notification what) { state_->real->notify(what); }

std::uint64_t FaultyInternetSettings::notification_count(platform::Notification what) const {
  return state_->real->notification_count(what);
}

}  // namespace qm::test
