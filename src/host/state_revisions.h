#pragma once

// The documents the native side owns and more than one page shows, and the
// revision of each: a count of its changes in this run, starting at 0.
//
// Every change is announced to every page as the document's event, whose
// payload is {"revision": n, ...}; a page re-reads the document on it, so a
// page opened late or reloaded reads the same as one that saw every change.
// A page's change that rests on what it showed names the revision it saw
// (its basis); a change on an older revision is refused with
// "native.stateChanged", and the page reads again. That is how no page
// replaces, or starts, what another page has replaced meanwhile.
//
// Owners count their own changes: change() runs a write as the document's
// one change at a time (its own lock), advance() counts a change made under
// a lock of the owner that already orders every writer (the connection
// record's, for the profile and the network settings). Reads never lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::host {

class EventHub;

enum class StateDocument : std::uint8_t {
  kSubscriptions,  // the subscription list and the active one
  kProfile,        // the stored core configuration and what it was built from
  kSettings,       // the client settings, but the user's rule sets
  kRuleSets,       // the user's rule sets (the client setting "customRuleSets")
  kNetwork,        // the network settings ("network-settings.json")
};

inline constexpr std::size_t kStateDocumentCount = 5;

// "state://subscriptions", "state://profile", "state://settings",
// "state://rule-sets", "state://network".
std::string_view state_event(StateDocument document);
// "subscriptions", "profile", "settings", "ruleSets", "network": the member
// names of revisions_json().
std::string_view state_name(StateDocument document);

class StateRevisions {
 public:
  std::uint64_t current(StateDocument document) const;

  // Counts one change and answers the new revision. REQUIRES: the caller
  // holds the lock that orders every writer of `document`.
  std::uint64_t advance(StateDocument document);

  // Runs `write` while no other change() of `document` runs. A `basis` that
  // is not the current revision refuses it unrun ("native.stateChanged");
  // a failed write counts nothing. Answers the new revision.
  Result<std::uint64_t> change(StateDocument document, std::optional<std::uint64_t> basis,
                               const std::function<Status()>& write);

  // {"subscriptions": n, "profile": n, ...}: every document's revision.
  Json revisions_json() const;

 private:
  std::array<std::atomic<std::uint64_t>, kStateDocumentCount> revisions_{};
  std::array<std::mutex, kStateDocumentCount> writers_;
};

// Nothing when `basis` is absent or is `document`'s current revision, else
// "native.stateChanged" (the detail names both revisions).
Status expect_revision(const StateRevisions& revisions, StateDocument document, std::optional<std::uint64_t> basis);

// Sends the document's event, {"revision": revision} with the members of
// `extra` (an object), to every page listening.
void announce_state(EventHub& events, StateDocument document, std::uint64_t revision, const Json& extra = Json::object());

}  // namespace qm::host
