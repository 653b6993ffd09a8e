/*
 * Gives the core's controller a loopback port and a random secret, writes both into the core's
 * configuration, and sends requests that carry them. set_controller_options replaces
 * `experimental` whole, so it has to run before enable_rule_cache, which adds its member to the
 * object it finds there. The two accessors each read one view and decide from that copy alone, so
 * phase and access belong to the same moment. Blocking and awaited requests share one builder and
 * one translation of the outcome, so both report the same errors.
 */
#include "connection/controller.h"

#include <fmt/format.h>

#include "base/message_keys.h"
#include "net/http_client.h"
#include "platform/random.h"
#include "platform/tcp.h"

namespace qm {

namespace {

// Each byte becomes two hex digits, so 32 bytes give the 64 digits of the secret.
constexpr std::size_t kSecretBytes = 32;

}  // namespace

Result<ControllerAccess> reserve_controller_endpoint() {
  Result<std::uint16_t> port = platform::pick_free_loopback_port();
  if (!port) {
    // Only an unreadable address has a key of its own; every other failure of the picker counts as
    // no endpoint.
    bool unreadable = port.error().key == platform::kPortAddressUnreadable;
    return fail(unreadable ? keys::kTrafficPortUnreadable : keys::kTrafficEndpointUnavailable, port.error().detail);
  }
  return ControllerAccess{*port, platform::random_hex(kSecretBytes)};
}

void set_controller_options(const ControllerAccess& access, Json& config) {
  // Covers a missing route and one of another type, such as "x", on which the member access below
  // would throw. A route that is an object keeps its other members.
  if (!config.contains("route") || !config["route"].is_object()) config["route"] = Json::object();
  config["route"]["find_process"] = true;
  Json clash_api = {{"external_controller", fmt::format("127.0.0.1:{}", access.port)}, {"secret", access.secret}};
  config["experimental"] = Json{{"clash_api", std::move(clash_api)}};
}

Status enable_rule_cache(Json& config, const std::filesystem::path& dir) {
  auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return {};
  auto rule_sets = route->find("rule_set");
  if (rule_sets == route->end() || !rule_sets->is_array()) return {};
  bool remote = false;
  for (const Json& entry : *rule_sets) {
    // An entry that is not an object yields end() and is passed over, as is one whose type is
    // absent or not a string; a malformed list is no error here.
    auto type = entry.is_object() ? entry.find("type") : entry.end();
    if (entry.is_object() && type != entry.end() && type->is_string() && *type == "remote") {
      remote = true;
      break;
    }
  }
  if (!remote) return {};
  Json path((dir / "rule-cache.db").string());
  // A path that is not UTF-8 cannot travel as a JSON string; writing a
  // replaced one would point the core at another file.
  try {
    (void)path.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return fail(keys::kCachePathInvalid, "the profile directory is not valid UTF-8");
  }
  // Reached only once the path is known to be text, so a failure above leaves the configuration
  // untouched. An `experimental` object already there is kept, and with it the clash_api.
  if (!config.contains("experimental") || !config["experimental"].is_object()) config["experimental"] = Json::object();
  config["experimental"]["cache_file"] =
      Json{{"enabled", true}, {"path", std::move(path)}, {"store_dns", false}, {"store_fakeip", false}};
  return {};
}

Result<std::optional<ControllerAccess>> snapshot_controller_access(const PublishedConnection& connection) {
  std::shared_ptr<const ConnectionView> view = connection.read();
  if (view->poisoned) return fail(keys::kConnectionStateBusy);
  // Empty as well when CONNECTED without a core, a case in which require_controller_access still
  // hands out the access.
  return view->live_controller();
}

Result<NodeControllerAccess> require_controller_access(const PublishedConnection& connection) {
  std::shared_ptr<const ConnectionView> view = connection.read();
  const ConnectionView& record = *view;
  // Tested before the phase, so a pending switch answers busy even while CONNECTED or IDLE.
  if (record.poisoned || record.switch_pending) return fail(keys::kConnectionStateBusy);
  NodeControllerAccess out;
  out.proxy_port = record.proxy_port;
  switch (record.phase) {
    case ConnectionState::kIdle:
    case ConnectionState::kFailed:
      return out;
    case ConnectionState::kConnected:
      if (!record.controller) return fail(keys::kLocalProxyUnavailable);
      out.access = record.controller;
      return out;
    case ConnectionState::kPreparing:
    case ConnectionState::kConnecting:
    case ConnectionState::kReconnecting:
    case ConnectionState::kDisconnecting:
      return fail(keys::kConnectionStateBusy);
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new state is left out.
  return fail(keys::kConnectionStateBusy);
}

namespace {

http::Request controller_call(const ControllerAccess& access, const ControllerClient::Request& request,
                              std::chrono::milliseconds timeout) {
  http::Request call;
  call.method = request.method;
  call.url = fmt::format("http://127.0.0.1:{}{}", access.port, request.path);
  call.headers = {{"Authorization", "Bearer " + access.secret}};
  if (request.json_body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = request.json_body;
  }
  call.timeout = timeout;
  // An answer that is not read ends the transfer at its first byte.
  call.body_limit = request.read_body ? kControllerBodyLimit : 0;
  return call;
}

Result<ControllerAnswer> controller_answer(http::Outcome answer, bool read_body) {
  if (!answer) {
    const http::Failure& failure = answer.error();
    if (failure.kind == http::FailureKind::kBodyRead && read_body) return fail(ControllerClient::kRead, failure.text);
    // The head had arrived and nobody wanted the body, so its status is a full answer and not a
    // failure.
    if (failure.kind == http::FailureKind::kBodyRead) return ControllerAnswer{failure.status, {}};
    return fail(ControllerClient::kTransport, failure.text);
  }
  // Has to come before the limit test: an unread answer was sent with a limit of 0, which a body
  // of one byte already exceeds.
  if (!read_body) return ControllerAnswer{answer->status, {}};
  if (answer->body_over_limit) {
    return fail(ControllerClient::kTooLarge, fmt::format("more than {} bytes", kControllerBodyLimit));
  }
  return ControllerAnswer{answer->status, std::move(answer->body)};
}

}  // namespace

Result<ControllerAnswer> ControllerClient::send(const ControllerAccess& access, const Request& request) const {
  return controller_answer(http::perform(controller_call(access, request, timeout_)), request.read_body);
}

// Access and request are taken by value because the coroutine may outlive the caller's arguments,
// and `read_body` is still needed after the wait. `client` is a reference and must live until
// then.
boost::asio::awaitable<Result<ControllerAnswer>> ControllerClient::send(http::AsyncClient& client,
                                                                        ControllerAccess access, Request request) const {
  http::Request call = controller_call(access, request, timeout_);
  http::Outcome answer = co_await client.perform(std::move(call));
  co_return controller_answer(std::move(answer), request.read_body);
}

std::shared_ptr<ControllerClient> auto_node_client() {
  static const auto shared = std::make_shared<ControllerClient>();
  return shared;
}

}  // namespace qm
