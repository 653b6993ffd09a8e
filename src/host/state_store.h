#pragma once

// Managed state: one value per type, registered while the application is
// built and looked up by type from commands and hooks. Registration happens
// before the event loop runs; afterwards the store is only read, so lookups
// need no lock.

#include <map>
#include <memory>
#include <typeindex>

namespace qm::host {

class StateStore {
 public:
  // Registers `value` as the managed state of type T. A second registration
  // of the same type is ignored and returns false, like the first one wins.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or null when T was never managed.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qm::host
