#include "connection/controller.h"

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/random.h"
#include "platform/tcp.h"

namespace qm {

namespace {

constexpr std::size_t kSecretBytes = 32;

struct Body {
  std::string data;
  bool keep = false;
  bool too_large = false;
};

std::size_t collect_body(char* bytes, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (!body->keep) return n;
  if (body->data.size() + n > kControllerBodyLimit) {
    body->too_large = true;
    return 0;  // stops the transfer
  }
  body->data.append(bytes, n);
  return n;
}

struct EasyHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

Result<std::optional<CoreGuard>> try_core(CoreLock& core) {
  auto [state, guard] = core.try_lock();
  if (state != CoreLock::TryState::kAcquired) return fail("native.connectionStateBusy");
  return std::move(guard);
}

}  // namespace

Result<ControllerAccess> reserve_controller_endpoint() {
  Result<std::uint16_t> port = platform::pick_free_loopback_port();
  if (!port) {
    return fail(port.error().key == "address" ? "native.trafficPortUnreadable" : "native.trafficEndpointUnavailable",
                port.error().detail);
  }
  return ControllerAccess{*port, platform::random_hex(kSecretBytes)};
}

void set_controller_options(const ControllerAccess& access, Json& config) {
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
    return fail("native.cachePathInvalid", "the profile directory is not valid UTF-8");
  }
  if (!config.contains("experimental") || !config["experimental"].is_object()) config["experimental"] = Json::object();
  config["experimental"]["cache_file"] =
      Json{{"enabled", true}, {"path", std::move(path)}, {"store_dns", false}, {"store_fakeip", false}};
  return {};
}

Result<std::optional<ControllerAccess>> snapshot_controller_access(CoreLock& core) {
  ASSIGN_OR_RETURN(std::optional<CoreGuard> guard, try_core(core));
  const Core& record = **guard;
  if (record.state == ConnectionState::kConnected && record.core && record.controller) return record.controller;
  return std::optional<ControllerAccess>();
}

Result<NodeControllerAccess> require_controller_access(CoreLock& core) {
  ASSIGN_OR_RETURN(std::optional<CoreGuard> guard, try_core(core));
  const Core& record = **guard;
  if (record.switch_pending) return fail("native.connectionStateBusy");
  NodeControllerAccess out;
  out.proxy_port = record.network.proxy_port;
  switch (record.state) {
    case ConnectionState::kIdle:
    case ConnectionState::kFailed:
      return out;
    case ConnectionState::kConnected:
      if (!record.controller) return fail("native.localProxyUnavailable");
      out.access = record.controller;
      return out;
    case ConnectionState::kPreparing:
    case ConnectionState::kConnecting:
    case ConnectionState::kReconnecting:
    case ConnectionState::kDisconnecting:
      return fail("native.connectionStateBusy");
  }
  return fail("native.connectionStateBusy");
}

Result<ControllerAnswer> ControllerClient::send(const ControllerAccess& access, const Request& request) const {
  EasyHandle h;
  if (!h.curl) return fail("transport", "curl_easy_init failed");
  std::string url = fmt::format("http://127.0.0.1:{}{}", access.port, request.path);
  std::string authorization = "Authorization: Bearer " + access.secret;
  h.headers = curl_slist_append(h.headers, authorization.c_str());
  if (request.json_body) h.headers = curl_slist_append(h.headers, "Content-Type: application/json");
  // curl would otherwise add "Expect: 100-continue" to larger bodies.
  h.headers = curl_slist_append(h.headers, "Expect:");
  char error_text[CURL_ERROR_SIZE] = {};
  Body body;
  body.keep = request.read_body;
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h.curl, CURLOPT_PROXY, "");
  curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &body);
  if (request.json_body) {
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, request.json_body->c_str());
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode code = curl_easy_perform(h.curl);
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  if (body.too_large) return fail("tooLarge", fmt::format("more than {} bytes", kControllerBodyLimit));
  if (code != CURLE_OK) {
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    if (status > 0 && request.read_body) return fail("read", detail);
    if (status > 0) return ControllerAnswer{status, {}};
    return fail("transport", detail);
  }
  return ControllerAnswer{status, std::move(body.data)};
}

Result<std::shared_ptr<ControllerClient>> auto_node_client() {
  static std::mutex mutex;
  static std::shared_ptr<ControllerClient> shared;
  std::lock_guard lock(mutex);
  if (shared) return shared;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("native.autoNodeClientFailed");
  shared = std::make_shared<ControllerClient>();
  return shared;
}

}  // namespace qm
