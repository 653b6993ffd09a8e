#pragma once

// Managed state: one value per type, looked up by type from commands and
// hooks. Most values are registered while the application is built; the
// set-up hook may add the ones that must wait for the single-instance check
// (a second start must not open files the running instance owns). Lookups
// take a shared lock: commands may arrive while set-up registers.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>

namespace qm::host {

class StateStore {
 public:
  // Registers `value` as the managed state of type T. A second registration
  // of the same type is ignored and returns false, like the first one wins.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or null when T was never managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qm::host
