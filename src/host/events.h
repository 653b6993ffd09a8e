#pragma once

// Events from the native side to the pages. A page tells the host which
// event names it listens to; `emit` sends {event, payload} to every page
// listening to that name. Pages cannot emit: events only flow outward.
//
// Listens belong to a page, not to its window: a window of a headless run
// may have several pages at once (browser tabs on the loopback bridge),
// each with its own listens, and a page's listens end with it (the
// transport closes it). Each page holds at most kMaxListensPerPage names of
// at most kMaxEventNameBytes bytes; past that a listen is refused, so a
// page cannot make the client keep an unbounded table.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::host {

class Window;

// Which page of a window: kOnlyPage for a window that shows one page at a
// time (a web view), else the transport's number for it (never kOnlyPage).
using PageId = std::uint64_t;
inline constexpr PageId kOnlyPage = 0;

class EventHub {
 public:
  static constexpr std::size_t kMaxListensPerPage = 256;
  static constexpr std::size_t kMaxEventNameBytes = 256;

  void add_window(std::shared_ptr<Window> window);
  void remove_window(const std::string& label);
  std::shared_ptr<Window> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;

  // The transport's pages of a window (not kOnlyPage): a listen counts only
  // between open_page and close_page, which drops the page's listens; a
  // listen that arrives after the close (a call still in flight) is ignored.
  void open_page(const std::string& label, PageId page);
  void close_page(const std::string& label, PageId page);

  // "native.listenLimit" past the page's limits; nothing is kept then.
  Status listen(const std::string& label, PageId page, const std::string& event);
  void unlisten(const std::string& label, PageId page, const std::string& event);
  // Whether any page of the window listens to `event`.
  bool listening(const std::string& label, const std::string& event) const;
  // Every listen of the window labelled `label`, of all its pages (its page
  // went away; the next page asks for its own).
  void forget_listens(const std::string& label);
  // Keeps one event for the window labelled `label` until a page of it
  // listens to that name, then sends it there: an event that must reach a
  // page which is still loading. At most kMaxHeld per window; the oldest
  // goes first.
  static constexpr std::size_t kMaxHeld = 32;
  void hold(const std::string& label, const std::string& event, const OutgoingJson& payload);

  // Sends to every page listening to `event`; safe from any thread.
  void emit(const std::string& event, const OutgoingJson& payload);

  // Observers see every emitted event (logging, tests).
  using Observer = std::function<void(const std::string& event, const Json& payload)>;
  void observe(Observer observer);

 private:
  using PageKey = std::pair<std::string, PageId>;  // label, page

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::set<PageKey> open_pages_;  // the transports' pages (never kOnlyPage)
  std::map<PageKey, std::set<std::string, std::less<>>> listening_;  // page -> event names
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> held_;  // label -> (event, frame)
  std::vector<Observer> observers_;
};

}  // namespace qm::host
