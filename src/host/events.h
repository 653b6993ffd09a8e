#pragma once

// Events from the native side to the pages. A page tells the host which
// event names it listens to; `emit` sends {event, payload} to every window
// listening to that name. Pages cannot emit: events only flow outward.

#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace qm::host {

class Window;

class EventHub {
 public:
  void add_window(std::shared_ptr<Window> window);
  void remove_window(const std::string& label);
  std::shared_ptr<Window> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;

  void listen(const std::string& label, const std::string& event);
  void unlisten(const std::string& label, const std::string& event);
  bool listening(const std::string& label, const std::string& event) const;
  // Drops every listen of the window labelled `label` (its page went away;
  // the next page asks for its own).
  void forget_listens(const std::string& label);
  // Keeps one event for the window labelled `label` until its page listens
  // to that name, then sends it: an event that must reach a page which is
  // still loading. At most kMaxHeld per window; the oldest goes first.
  static constexpr std::size_t kMaxHeld = 32;
  void hold(const std::string& label, const std::string& event, const OutgoingJson& payload);

  // Sends to every window listening to `event`; safe from any thread.
  void emit(const std::string& event, const OutgoingJson& payload);

  // Observers see every emitted event (logging, tests).
  using Observer = std::function<void(const std::string& event, const Json& payload)>;
  void observe(Observer observer);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::map<std::string, std::set<std::string>> listening_;  // label -> event names
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> held_;  // label -> (event, frame)
  std::vector<Observer> observers_;
};

}  // namespace qm::host
