#include "host/events.h"

#include "host/invoke.h"
#include "host/window.h"

namespace qm::host {

void EventHub::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  std::string label = window->label();
  windows_[label] = std::move(window);
}

void EventHub::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
  listening_.erase(label);
  held_.erase(label);
}

std::shared_ptr<Window> EventHub::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> EventHub::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

void EventHub::listen(const std::string& label, const std::string& event) {
  std::shared_ptr<Window> target;
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mutex_);
    listening_[label].insert(event);
    auto held = held_.find(label);
    auto w = windows_.find(label);
    if (held == held_.end() || w == windows_.end()) return;
    std::erase_if(held->second, [&](std::pair<std::string, std::string>& entry) {
      if (entry.first != event) return false;
      frames.push_back(std::move(entry.second));
      return true;
    });
    target = w->second;
  }
  for (std::string& frame : frames) target->send_frame(std::move(frame));
}

bool EventHub::listening(const std::string& label, const std::string& event) const {
  std::lock_guard lock(mutex_);
  auto it = listening_.find(label);
  return it != listening_.end() && it->second.contains(event);
}

void EventHub::forget_listens(const std::string& label) {
  std::lock_guard lock(mutex_);
  listening_.erase(label);
}

void EventHub::hold(const std::string& label, const std::string& event, const OutgoingJson& payload) {
  std::string frame = event_frame(event, payload);
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>>& held = held_[label];
  if (held.size() >= kMaxHeld) held.erase(held.begin());
  held.emplace_back(event, std::move(frame));
}

void EventHub::unlisten(const std::string& label, const std::string& event) {
  std::lock_guard lock(mutex_);
  auto it = listening_.find(label);
  if (it != listening_.end()) it->second.erase(event);
}

void EventHub::emit(const std::string& event, const OutgoingJson& payload) {
  std::vector<std::shared_ptr<Window>> targets;
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, names] : listening_) {
      if (!names.contains(event)) continue;
      auto w = windows_.find(label);
      if (w != windows_.end()) targets.push_back(w->second);
    }
    observers = observers_;
  }
  // Frames are sent outside the lock: a sink may take its own locks.
  if (!targets.empty()) {
    std::string frame = event_frame(event, payload);
    for (const auto& target : targets) target->send_frame(frame);
  }
  if (observers.empty()) return;
  Json seen = payload.json();
  for (const auto& observer : observers) observer(event, seen);
}

void EventHub::observe(Observer observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

}  // namespace qm::host
