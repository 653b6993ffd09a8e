/*
 * Keeps an atomic change counter and a writer mutex for each document, both indexed by the enum's
 * value. change() holds the mutex while it compares the basis, runs the write and counts it
 * through advance(). Announcing is a separate step: announce_state sends whatever revision its
 * caller passes.
 */
#include "host/state_revisions.h"

#include <string>

#include "base/message_keys.h"
#include "host/events.h"

namespace qm::host {

namespace {

// Relies on the enumerators running from 0 without gaps, below kStateDocumentCount; the arrays do
// not check the index.
std::size_t index_of(StateDocument document) { return static_cast<std::size_t>(document); }

// A new document must be listed here too. If only the count grew, the spare entry would be zero,
// which is kSubscriptions, and revisions_json() would silently lack the new one.
constexpr std::array<StateDocument, kStateDocumentCount> kDocuments = {
    StateDocument::kSubscriptions, StateDocument::kProfile, StateDocument::kSettings, StateDocument::kRuleSets,
    StateDocument::kNetwork,
};

}  // namespace

std::string_view state_event(StateDocument document) {
  switch (document) {
    case StateDocument::kSubscriptions:
      return "state://subscriptions";
    case StateDocument::kProfile:
      return "state://profile";
    case StateDocument::kSettings:
      return "state://settings";
    case StateDocument::kRuleSets:
      return "state://rule-sets";
    case StateDocument::kNetwork:
      return "state://network";
  }
  return "state://unknown";
}

std::string_view state_name(StateDocument document) {
  switch (document) {
    case StateDocument::kSubscriptions:
      return "subscriptions";
    case StateDocument::kProfile:
      return "profile";
    case StateDocument::kSettings:
      return "settings";
    case StateDocument::kRuleSets:
      return "ruleSets";
    case StateDocument::kNetwork:
      return "network";
  }
  return "unknown";
}

std::uint64_t StateRevisions::current(StateDocument document) const { return revisions_[index_of(document)].load(); }

std::uint64_t StateRevisions::advance(StateDocument document) { return revisions_[index_of(document)].fetch_add(1) + 1; }

Result<std::uint64_t> StateRevisions::change(StateDocument document, std::optional<std::uint64_t> basis,
                                             const std::function<Status()>& write) {
  // Check, write and count share one lock: of two changes on basis 3, the first makes 4 and the
  // second is then refused. The mutex is not recursive, so write must not call change() for the
  // same document.
  std::lock_guard hold(writers_[index_of(document)]);
  RETURN_IF_ERROR(expect_revision(*this, document, basis));
  RETURN_IF_ERROR(write());
  return advance(document);
}

Json StateRevisions::revisions_json() const {
  Json out = Json::object();
  for (StateDocument document : kDocuments) out[std::string(state_name(document))] = current(document);
  return out;
}

Status expect_revision(const StateRevisions& revisions, StateDocument document, std::optional<std::uint64_t> basis) {
  if (!basis) return {};
  std::uint64_t now = revisions.current(document);
  // Equality, not order: a basis of 5 kept from an earlier run is refused while the count is 0.
  if (*basis == now) return {};
  return fail(keys::kStateChanged, std::string(state_name(document)) + " revision " + std::to_string(*basis) +
                                       " was seen, " + std::to_string(now) + " is current");
}

void announce_state(EventHub& events, StateDocument document, std::uint64_t revision, const Json& extra) {
  Json payload = {{"revision", revision}};
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  }
  events.emit(std::string(state_event(document)), payload);
}

}  // namespace qm::host
