/*
 * Routes native events to the pages that asked for them. listen records names per label and page,
 * emit finds the pages holding a name and gives each the same serialised frame, and hold parks
 * frames until a later listen collects them. One mutex guards all the tables. Frames are sent and
 * observers run after it is released, on copies taken under it, so they may call back into the
 * hub.
 */
#include "host/events.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/message_keys.h"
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
  std::erase_if(listening_, [&](const auto& entry) { return entry.first.first == label; });
  std::erase_if(open_pages_, [&](const PageKey& page) { return page.first == label; });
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

void EventHub::open_page(const std::string& label, PageId page) {
  // kOnlyPage needs no opening: listen skips the open check for it.
  if (page == kOnlyPage) return;
  std::lock_guard lock(mutex_);
  open_pages_.emplace(label, page);
}

void EventHub::close_page(const std::string& label, PageId page) {
  std::lock_guard lock(mutex_);
  // Both tables change under one lock, so a racing listen either lands first and is erased here,
  // or comes later and finds the page closed.
  open_pages_.erase(PageKey{label, page});
  listening_.erase(PageKey{label, page});
}

Status EventHub::listen(const std::string& label, PageId page, const std::string& event) {
  if (event.size() > kMaxEventNameBytes) {
    return fail(keys::kListenLimit, fmt::format("an event name of {} bytes", event.size()));
  }
  std::shared_ptr<Window> target;
  std::vector<std::string> frames;
  {
    std::lock_guard lock(mutex_);
    PageKey key{label, page};
    // A page already closed has nobody to send to.
    if (page != kOnlyPage && !open_pages_.contains(key)) return {};
    std::set<std::string, std::less<>>& names = listening_[key];
    if (!names.contains(event)) {
      // Only a new name counts against the limit: with 256 names held, repeating one of them
      // succeeds and a 257th is refused.
      if (names.size() >= kMaxListensPerPage) {
        return fail(keys::kListenLimit, fmt::format("{} events already", names.size()));
      }
      names.insert(event);
    }
    auto held = held_.find(label);
    auto w = windows_.find(label);
    // Without a registered window the held frames stay where they are, for a listen made after
    // add_window.
    if (held == held_.end() || w == windows_.end()) return {};
    // Matching frames are moved out as they are erased, so only the first page to listen gets
    // them; frames of other events stay held.
    std::erase_if(held->second, [&](std::pair<std::string, std::string>& entry) {
      if (entry.first != event) return false;
      frames.push_back(std::move(entry.second));
      return true;
    });
    target = w->second;
  }
  for (std::string& frame : frames) target->send_page_frame(page, std::move(frame));
  return {};
}

void EventHub::unlisten(const std::string& label, PageId page, const std::string& event) {
  std::lock_guard lock(mutex_);
  auto it = listening_.find(PageKey{label, page});
  if (it == listening_.end()) return;
  it->second.erase(event);
  // An entry left without names is dropped, so emit and listening do not walk over idle pages.
  if (it->second.empty()) listening_.erase(it);
}

bool EventHub::listening(const std::string& label, const std::string& event) const {
  std::lock_guard lock(mutex_);
  // Keys sort by label, then page, and 0 is the lowest page, so the scan starts at the label's
  // first entry and stops at the next label. With ("a", 2), ("a", 5) and ("b", 0), asking for "a"
  // visits the first two.
  for (auto it = listening_.lower_bound(PageKey{label, 0}); it != listening_.end() && it->first.first == label; ++it) {
    if (it->second.contains(event)) return true;
  }
  return false;
}

void EventHub::forget_listens(const std::string& label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listening_, [&](const auto& entry) { return entry.first.first == label; });
}

void EventHub::hold(const std::string& label, const std::string& event, const OutgoingJson& payload) {
  std::string frame = event_frame(event, payload);
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>>& held = held_[label];
  // Making room before adding keeps the list at 32: the 33rd event pushes out the first, whatever
  // their names.
  if (held.size() >= kMaxHeld) held.erase(held.begin());
  held.emplace_back(event, std::move(frame));
}

void EventHub::emit(const std::string& event, const OutgoingJson& payload) {
  std::vector<std::pair<std::shared_ptr<Window>, PageId>> targets;
  std::vector<Observer> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [page, names] : listening_) {
      if (!names.contains(event)) continue;
      auto w = windows_.find(page.first);
      if (w != windows_.end()) targets.emplace_back(w->second, page.second);
    }
    observers = observers_;
  }
  // Frames are sent outside the lock: a sink may take its own locks.
  if (!targets.empty()) {
    std::string frame = event_frame(event, payload);
    for (const auto& [target, page] : targets) target->send_page_frame(page, frame);
  }
  if (observers.empty()) return;
  // The payload is turned into a Json value once, and only when someone observes; observers run
  // even if no page listens.
  Json seen = payload.json();
  for (const auto& observer : observers) observer(event, seen);
}

void EventHub::observe(Observer observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

}  // namespace qm::host
