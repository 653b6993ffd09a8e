#pragma once

// The outbounds an outbound or endpoint needs before it can start: the one
// its `detour` names and, for a group, its members. The core starts them in
// that order and refuses to start at all when one names a tag the document
// does not have ("dependency[b] not found for outbound[a]") or when they
// depend on each other in a circle ("circular outbound dependency: a -> b ->
// a"): a detour from a to b and back, a detour to itself, a ShadowTLS
// outbound dialled through the node it carries, a node whose detour is a
// group that holds it. Its check of a document does not start anything, so
// it passes such a document; the client's check and its save refuse it
// here, and the stand-in core refuses it at its start as the core does.
//
// Pure functions over JSON values; safe from any thread.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

struct DependencyFault {
  enum class Kind { kMissing, kCycle };
  Kind kind = Kind::kMissing;
  // kMissing: the outbound, then the tag it names that no element has.
  // kCycle: the tags around the circle, the first one again at the end
  // ({"a", "b", "a"}; {"a", "a"} for a detour to itself).
  std::vector<std::string> tags;
};

// The first fault among the elements of "outbounds" and "endpoints" with a
// string tag, visited in document order (outbounds first), each element's
// detour before its members; nothing when every dependency is there and no
// circle closes. Non-string and empty names are left to the member checks.
std::optional<DependencyFault> find_dependency_fault(const Json& config);

// The fault in the core's words: "dependency[b] not found for outbound[a]",
// "circular outbound dependency: a -> b -> a".
std::string dependency_fault_text(const DependencyFault& fault);

// find_dependency_fault as the client's refusal:
// "native.configDependencyMissing" {outbound, dependency} and
// "native.configDependencyCycle" {cycle: the tags joined by " → "}, each
// value a literal; the core's words as the detail.
Status check_outbound_dependencies(const Json& config);

}  // namespace qm
