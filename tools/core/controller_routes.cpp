// The controller's routes: proxies and groups, connections, app policies.

#include <map>

#include "address.h"
#include "base/strings.h"
#include "controller.h"
#include "core_log.h"

namespace qm::core {

namespace {

// An object with exactly 1024 entries is still accepted; 1025 gets a 400 before any entry is
// looked at.
constexpr std::size_t kMaxAppPolicies = 1024;

ControllerResponse json_answer(int status, const Json& body) { return {status, dump_json(body)}; }

ControllerResponse message(int status, std::string text) { return json_answer(status, {{"message", std::move(text)}}); }

// "/proxies/<segment>" -> the decoded segment, or nothing.
std::optional<std::string> segment_after(std::string_view path, std::string_view prefix) {
  // The bare prefix names nothing, so "/proxies/" yields no segment and the request ends in the
  // final 404 of the dispatcher.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // The slash is looked for before decoding, because an encoded one belongs to the name:
  // "/proxies/my%20group%2Fx" gives "my group/x", while "/proxies/a/b" gives nothing.
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  auto decoded = percent_decode(rest);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// A proxies fixture in the behaviour file replaces the router completely: a name it lacks is a 404
// even if the router knows it.
ControllerResponse get_proxy(const CoreState& state, const std::string& name) {
  if (state.behaviour.proxies) {
    const Json& fixture = *state.behaviour.proxies;
    if (fixture.contains("proxies") && fixture["proxies"].is_object() && fixture["proxies"].contains(name)) {
      return json_answer(200, fixture["proxies"][name]);
    }
    return message(404, "Resource not found");
  }
  auto entry = state.router.proxy_json(name);
  return entry ? json_answer(200, *entry) : message(404, "Resource not found");
}

ControllerResponse select_member(CoreState& state, const std::string& group, const std::string& body) {
  auto parsed = parse_json_strict(body);
  // The checks run left to right and each relies on the one before, so the name is read as a
  // string only once it is known to be one.
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
    return message(400, "Body invalid");
  }
  std::string member = (*parsed)["name"].get<std::string>();
  // The router returns a reason only when it refuses; an empty result means the group has
  // switched.
  auto refused = state.router.select(group, member);
  if (!refused) {
    log_info("group {} now uses {}", group, member);
    return {204, ""};
  }
  switch (*refused) {
    case SelectError::kUnknownGroup:
      return message(404, "Resource not found");
    case SelectError::kNotSelectable:
      return message(400, "Must be a Selector");
    case SelectError::kNotMember:
      return message(400, "Selector update error: not found");
  }
  return message(400, "refused");
}

// Replaces the whole set of policies, so an app left out of the body loses its policy and "{}"
// clears them all. One bad entry rejects the request before the router is touched.
ControllerResponse put_app_policies(CoreState& state, const std::string& body) {
  auto parsed = parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return message(400, "expected an object of application policies");
  if (parsed->size() > kMaxAppPolicies) return message(400, "too many application policies");
  std::map<std::string, std::string> policies;
  for (const auto& [app, policy] : parsed->items()) {
    // A value that is not a string becomes empty text and so fails the same test as an unknown
    // word; {"a":1} is refused like {"a":"Direct"}.
    std::string text = policy.is_string() ? policy.get<std::string>() : std::string();
    if (app.empty() || (text != "direct" && text != "proxy" && text != "block")) {
      return message(400, "bad policy for \"" + app + "\"");
    }
    policies[app] = text;
  }
  // The new policies must be in place before the connections are compared, since the callback
  // below asks the router for the policy now in force.
  state.router.set_app_policies(std::move(policies));
  // Connections already routed under another policy are closed, so that the
  // application reconnects under the new one.
  std::size_t closed = state.connections.close_if([&state](const TrackedConnection& c) {
    const auto& path = c.info().process_path;
    // A connection without a process path cannot be matched to an app and stays open. One whose
    // policy comes out unchanged stays open too.
    return !path.empty() && state.router.app_policy_for(path) != c.info().app_policy;
  });
  // The count is taken from the parsed body because the map has been moved into the router.
  log_info("application policies replaced ({} entries), {} connections closed", parsed->size(), closed);
  return json_answer(200, {{"applied", true}, {"closed", closed}});
}

}  // namespace

// Routes are tried from top to bottom. Paths with an explicit 405 branch answer it for a wrong
// method; elsewhere a wrong method falls through to the 404 at the end, as POST on "/proxies"
// does.
ControllerResponse handle_controller_request(CoreState& state, const ControllerRequest& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  if (path == "/" && method == "GET") return json_answer(200, {{"hello", "clash"}});
  if (path == "/version" && method == "GET") {
    return json_answer(200, {{"version", "velmora-core stand-in"}, {"premium", false}, {"meta", true}});
  }
  if (path == "/proxies" && method == "GET") {
    return json_answer(200, state.behaviour.proxies ? *state.behaviour.proxies : state.router.proxies_json());
  }
  if (auto name = segment_after(path, "/proxies/")) {
    if (method == "GET") return get_proxy(state, *name);
    if (method == "PUT") return select_member(state, *name, request.body);
    return message(405, "Method not allowed");
  }
  if (path == "/connections") {
    if (method == "GET") return json_answer(200, state.connections.snapshot());
    if (method == "DELETE") {
      // The closing happens in the argument of the log call. It therefore runs even when logging
      // is disabled, and removing the log line would remove the action with it.
      log_info("closing all {} connections", state.connections.close_all());
      return {204, ""};
    }
    return message(405, "Method not allowed");
  }
  if (auto id = segment_after(path, "/connections/"); id && method == "DELETE") {
    if (!state.connections.close(*id)) return message(404, "Resource not found");
    log_info("connection {} closed by the controller", *id);
    return {204, ""};
  }
  // Only sets the flag; the lines themselves are produced by stream_traffic, so no body is built
  // here.
  if (path == "/traffic" && method == "GET") return {200, "", true};
  if (path == "/app-policies") {
    if (method == "PUT") return put_app_policies(state, request.body);
    return message(405, "Method not allowed");
  }
  return message(404, "Resource not found");
}

}  // namespace qm::core
