#include "config_policy/outbound_dependencies.h"

#include <cstddef>
#include <map>
#include <utility>

#include "base/message_keys.h"
#include "config_policy/member_checks.h"

namespace qm {

namespace {

struct Element {
  std::string tag;
  std::vector<std::string> needs;  // the detour first, then the members
};

void add_name(const Json& value, std::vector<std::string>& into) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) into.push_back(value.get<std::string>());
}

std::vector<Element> elements_of(const Json& config) {
  std::vector<Element> out;
  if (!config.is_object()) return out;
  for (const char* list : {"outbounds", "endpoints"}) {
    const Json* elements = core::members::set_member(config, list);
    if (elements == nullptr || !elements->is_array()) continue;
    for (const Json& object : *elements) {
      if (!object.is_object()) continue;
      const Json* tag = core::members::set_member(object, "tag");
      if (tag == nullptr || !tag->is_string()) continue;
      Element element{tag->get<std::string>(), {}};
      if (const Json* detour = core::members::set_member(object, "detour")) add_name(*detour, element.needs);
      if (const Json* members = core::members::set_member(object, "outbounds")) {
        if (members->is_array()) {
          for (const Json& member : *members) add_name(member, element.needs);
        } else {
          add_name(*members, element.needs);
        }
      }
      out.push_back(std::move(element));
    }
  }
  return out;
}

// A depth-first walk without recursion: a chain of detours may be as long as
// the document has outbounds.
std::optional<DependencyFault> find_cycle(const std::vector<Element>& elements,
                                          const std::map<std::string, std::size_t>& by_tag) {
  enum class Mark { kNew, kOnPath, kDone };
  std::vector<Mark> marks(elements.size(), Mark::kNew);
  struct Step {
    std::size_t element;
    std::size_t next = 0;
  };
  for (std::size_t root = 0; root < elements.size(); ++root) {
    if (marks[root] != Mark::kNew) continue;
    std::vector<Step> path{{root}};
    marks[root] = Mark::kOnPath;
    while (!path.empty()) {
      Step& step = path.back();
      const Element& element = elements[step.element];
      if (step.next == element.needs.size()) {
        marks[step.element] = Mark::kDone;
        path.pop_back();
        continue;
      }
      std::size_t needed = by_tag.at(element.needs[step.next++]);
      if (marks[needed] == Mark::kOnPath) {
        DependencyFault fault{DependencyFault::Kind::kCycle, {}};
        std::size_t start = 0;
        while (path[start].element != needed) ++start;
        for (std::size_t i = start; i < path.size(); ++i) fault.tags.push_back(elements[path[i].element].tag);
        fault.tags.push_back(elements[needed].tag);
        return fault;
      }
      if (marks[needed] == Mark::kNew) {
        marks[needed] = Mark::kOnPath;
        path.push_back({needed});
      }
    }
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& tags, std::string_view between) {
  std::string out;
  for (const std::string& tag : tags) {
    if (!out.empty()) out += between;
    out += tag;
  }
  return out;
}

Json literal(const std::string& text) { return Json{{"literal", text}}; }

}  // namespace

std::optional<DependencyFault> find_dependency_fault(const Json& config) {
  std::vector<Element> elements = elements_of(config);
  std::map<std::string, std::size_t> by_tag;
  // A tag given twice is the member checks' refusal; the first one stands.
  for (std::size_t i = 0; i < elements.size(); ++i) by_tag.emplace(elements[i].tag, i);
  for (const Element& element : elements) {
    for (const std::string& needed : element.needs) {
      if (!by_tag.contains(needed)) return DependencyFault{DependencyFault::Kind::kMissing, {element.tag, needed}};
    }
  }
  return find_cycle(elements, by_tag);
}

std::string dependency_fault_text(const DependencyFault& fault) {
  switch (fault.kind) {
    case DependencyFault::Kind::kMissing:
      return "dependency[" + fault.tags.at(1) + "] not found for outbound[" + fault.tags.at(0) + "]";
    case DependencyFault::Kind::kCycle:
      return "circular outbound dependency: " + joined(fault.tags, " -> ");
  }
  return {};
}

Status check_outbound_dependencies(const Json& config) {
  std::optional<DependencyFault> fault = find_dependency_fault(config);
  if (!fault) return {};
  std::string words = dependency_fault_text(*fault);
  switch (fault->kind) {
    case DependencyFault::Kind::kMissing:
      return fail_with(keys::kConfigDependencyMissing,
                       {{"dependency", literal(fault->tags[1])}, {"outbound", literal(fault->tags[0])}}, words);
    case DependencyFault::Kind::kCycle:
      return fail_with(keys::kConfigDependencyCycle, {{"cycle", literal(joined(fault->tags, " → "))}}, words);
  }
  return {};
}

}  // namespace qm
