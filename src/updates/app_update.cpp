/*
 * Turns an update manifest into an offer and later judges the downloaded package. The command
 * gathers arguments and managed state, then check_for_update settles address, key and running
 * version before any network traffic, fetches the manifest and passes its body to
 * read_update_manifest. That compares versions, picks the platform entry and builds the offer,
 * which is stored under the calling window and an id. So far only the signature's key id has been
 * compared; the verify functions check the package itself, by its bytes or its digest.
 */
#include "updates/app_update.h"

#include <charconv>
#include <memory>

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "base/strings.h"
#include "connection/connection_view.h"
#include "host/args.h"
#include "net/curl_url.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/url_check.h"
#include "platform/atomic_file.h"

namespace qm::desktop {

namespace {

constexpr const char* kInvalidUrl = keys::kUpdateUrlInvalid;
constexpr const char* kManifestInvalid = keys::kUpdateManifestInvalid;
constexpr int kManifestRedirects = 5;

// Strict decimal: from_chars reports a value beyond 64 bits through ec, and the end test refuses
// trailing text such as "2x". A lone "0" passes, "01" does not.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    // The cast matters: isalnum on a negative char is undefined, and bytes above 127 are negative
    // where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// The last segment of an address's path; "" when it has none.
std::string last_path_segment(std::string_view address) {
  std::optional<CurlUrl> url = parse_curl_url(address);
  std::string path = url ? url->get(CURLUPART_PATH).value_or("") : "";
  // When there is no slash, rfind gives npos and adding 1 wraps to 0, so the whole path, possibly
  // empty, becomes the name.
  std::string file = path.substr(path.rfind('/') + 1);
  if (file == "." || file == "..") return "";
  return file;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The manifest's entry for this platform: {url, signature}.
Result<std::pair<std::string, std::string>> platform_entry(const Json& manifest) {
  // Starts at the manifest itself, so the flat form needs no branch of its own. A "platforms"
  // member, when present, takes over and the top-level url and signature are not consulted.
  const Json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail(kManifestInvalid, "platforms is not an object");
    auto it = platforms->find(std::string(kUpdatePlatform));
    if (it == platforms->end()) return fail(keys::kUpdateNoPlatform, std::string(kUpdatePlatform));
    entry = &*it;
  }
  if (!entry->is_object()) return fail(kManifestInvalid, "platform entry is not an object");
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  // Only the flat form with both members absent counts as "no platform". One member without the
  // other, or an empty entry under "platforms", falls through to the malformed-manifest error
  // below.
  if (url == entry->end() && signature == entry->end() && entry == &manifest) {
    return fail(keys::kUpdateNoPlatform, std::string(kUpdatePlatform));
  }
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return fail(kManifestInvalid, "url and signature must be strings");
  }
  return std::pair{url->get<std::string>(), signature->get<std::string>()};
}

// A request of the update check: the client's own proxy or none, the
// extra CA, and redirects that stay on https.
http::Request update_request(const std::string& url, const std::string& proxy, const UpdaterConfig& config,
                             std::chrono::milliseconds timeout, std::size_t body_limit) {
  http::Request request;
  request.url = url;
  request.proxy = proxy;
  request.timeout = timeout;
  request.body_limit = body_limit;
  request.max_redirects = kManifestRedirects;
  request.ca_file = config.ca_file;
  request.user_agent = "quenmoor/" + config.current_version;
  // Runs for a redirect target: returned text refuses the hop, nullopt lets it go on. The callers'
  // https test covers just the first address, so without this hook a redirect could lead to plain
  // http.
  request.redirect_hook = [](const http::RedirectAttempt& attempt) -> std::optional<std::string> {
    if (!attempt.target.starts_with("https://")) return "redirect to a non-https address";
    return std::nullopt;
  };
  return request;
}

// The body of a 2xx answer. Errors: "native.updateFetchFailed", or
// `too_large` when the body is over the request's limit.
Result<std::string> fetch(const http::Request& request, const char* too_large) {
  std::expected<http::Response, http::Failure> response = http::perform(request);
  if (!response) return fail(keys::kUpdateFetchFailed, response.error().text);
  if (response->status < 200 || response->status > 299) {
    return fail(keys::kUpdateFetchFailed, http::status_text(response->status));
  }
  if (response->body_over_limit) return fail(too_large, "over " + std::to_string(request.body_limit) + " bytes");
  return std::move(response->body);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut off first because it may itself contain "-": in "1.2.3+a-b" a search for
  // the dash would otherwise take "b" for a pre-release. It is checked for form and then dropped.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (const std::string& part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version v;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (const std::string& part : split(text.substr(dash + 1), '.')) {
      // Numeric pre-release parts may not have leading zeros, so "rc.01" is refused.
      // compare_versions relies on this when it orders numbers by their length.
      if (!is_identifier(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      v.pre.push_back(part);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  std::optional<std::uint64_t> major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release is below its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    if (x == y) continue;
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Compares numbers as text, which cannot overflow however long they are: without leading
      // zeros the one with more digits is larger, so "2" is below "10". At equal length, text
      // order is numeric order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    if (xn != yn) return xn ? -1 : 1;  // numeric identifiers sort first
    return x < y ? -1 : 1;
  }
  // All shared parts are equal, so the longer list ranks higher: alpha.1 is above alpha.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<std::string> rebase_download_url(std::string_view base, std::string_view download) {
  RETURN_IF_ERROR(require_web_url(base, WebUrlSchemes::kHttpOrHttps, kInvalidUrl));
  std::optional<CurlUrl> base_url = parse_curl_url(base);
  if (!base_url) return fail(kInvalidUrl);
  // Only the path of the base is replaced below, so a query would stay in the result, behind the
  // new file name.
  if (base_url->get(CURLUPART_QUERY)) return fail(kInvalidUrl, "the base has a query");
  std::optional<CurlUrl> download_url = parse_curl_url(download);
  if (!download_url) return fail(kInvalidUrl, "the download address is no URL");
  std::string download_path = download_url->get(CURLUPART_PATH).value_or("");
  if (!download_path.starts_with('/')) return fail(kInvalidUrl, "the download address has no path");
  // Taken from the path alone, so a query on the download address is dropped: "/x/app.exe?sig=1"
  // gives "app.exe".
  std::string file = download_path.substr(download_path.rfind('/') + 1);
  if (file.empty()) return fail(kInvalidUrl, "the download address names no file");
  std::string path = base_url->get(CURLUPART_PATH).value_or("");
  while (path.ends_with('/')) path.pop_back();
  // With its trailing slashes gone, "/mirror//" becomes "/mirror/app.exe", and a bare host, whose
  // path is "/", becomes "/app.exe".
  path += "/" + file;
  if (!base_url->set(CURLUPART_PATH, path)) return fail(kInvalidUrl);
  std::optional<std::string> out = base_url->get(CURLUPART_URL);
  if (!out) return fail(kInvalidUrl);
  return *out;
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterConfig& config, const UpdateCheck& check) {
  std::string endpoint(trim(check.endpoint));
  if (!endpoint.empty()) {
    // Plain http is let through here on purpose, so that the next line can answer it with the
    // "insecure" error instead of "invalid address".
    ASSIGN_OR_RETURN(ParsedUrl parsed, require_web_url(endpoint, WebUrlSchemes::kHttpOrHttps, kInvalidUrl));
    if (parsed.scheme != "https") return fail(keys::kUpdateEndpointInsecure, redact_url(endpoint));
    endpoint = parsed.href;
  } else {
    endpoint = config.endpoint;
    if (endpoint.empty()) return fail(keys::kUpdateNoEndpoint);
    if (!endpoint.starts_with("https://")) return fail(keys::kUpdateEndpointInsecure, redact_url(endpoint));
  }
  std::string base(trim(check.download_base));
  // The base is used only after the fetch, but a malformed one is refused here, before a request
  // is spent on it.
  if (!base.empty()) RETURN_IF_ERROR(require_web_url(base, WebUrlSchemes::kHttpOrHttps, kInvalidUrl));
  if (trim(config.public_key).empty()) return fail(keys::kUpdateKeyMissing, "this build has no update key");
  ASSIGN_OR_RETURN(UpdatePublicKey key, parse_update_public_key(config.public_key));
  // The parsed value is not used further, since read_update_manifest parses the text again; this
  // makes an unusable running version fail before the network is touched.
  std::optional<Version> current = parse_version(config.current_version);
  if (!current) return fail(kManifestInvalid, "the running version is not a version: " + config.current_version);

  http::Request request = update_request(endpoint, check.proxy, config, kUpdateCheckTimeout, kMaxManifestBytes);
  request.headers = {{"Accept", "application/json"}};
  ASSIGN_OR_RETURN(std::string body, fetch(request, kManifestInvalid));
  return read_update_manifest(body, key, config.current_version, base);
}

Result<std::optional<AvailableUpdate>> read_update_manifest(std::string_view body, const UpdatePublicKey& key,
                                                            const std::string& current_version,
                                                            const std::string& base) {
  std::optional<Version> current = parse_version(current_version);
  if (!current) return fail(kManifestInvalid, "the running version is not a version: " + current_version);
  Result<Json> manifest = parse_json_strict(body, JsonLimits{.max_depth = 16});
  if (!manifest || !manifest->is_object()) return fail(kManifestInvalid, "not a JSON object");
  auto version_member = manifest->find("version");
  if (version_member == manifest->end() || !version_member->is_string()) return fail(kManifestInvalid, "no version");
  // Bounded before it goes anywhere: the trial record and the page carry it.
  if (version_member->get_ref<const std::string&>().size() > kMaxVersionBytes) {
    return fail(kManifestInvalid, "version longer than " + std::to_string(kMaxVersionBytes) + " bytes");
  }
  std::optional<Version> offered = parse_version(version_member->get<std::string>());
  if (!offered) return fail(kManifestInvalid, "version is not a version");
  // An empty optional inside a successful result means "nothing newer" and is distinct from an
  // error. It comes before the platform and signature checks, so a manifest at or below the
  // running version succeeds even if its entry is unusable.
  if (compare_versions(*offered, *current) <= 0) return std::optional<AvailableUpdate>();

  ASSIGN_OR_RETURN(auto entry, platform_entry(*manifest));
  // The signature must be one of the application's key now: a manifest
  // signed with another key is refused before anything is offered.
  ASSIGN_OR_RETURN(UpdateSignature signature, parse_update_signature(entry.second));
  // Compares ids only; there are no package bytes to verify yet. The signature text goes into the
  // offer so that the verify functions can do the rest.
  if (signature.key_id != key.key_id) return fail(keys::kUpdateSignatureInvalid, "signed with another key");
  if (!is_http_url(entry.first)) return fail(kManifestInvalid, "the download address is no http(s) URL");
  // Read from the manifest's address before any move to a mirror, because the signature must later
  // name this same file.
  std::string file_name = last_path_segment(entry.first);
  if (file_name.empty()) return fail(kManifestInvalid, "the download address names no file");

  AvailableUpdate update;
  update.current_version = current_version;
  update.version = version_member->get<std::string>();
  // Notes are optional: when missing or not a string, body stays unset and the manifest is still
  // accepted.
  if (auto notes = manifest->find("notes"); notes != manifest->end() && notes->is_string()) {
    update.body = notes->get<std::string>();
  }
  update.raw = *manifest;
  update.download_url = entry.first;
  update.file_name = std::move(file_name);
  update.signature = entry.second;
  if (!base.empty()) {
    ASSIGN_OR_RETURN(update.download_url, rebase_download_url(base, update.download_url));
  }
  // The package is as much the application as the manifest: no plain http.
  if (!update.download_url.starts_with("https://")) {
    return fail(keys::kUpdateEndpointInsecure, redact_url(update.download_url));
  }
  return std::optional<AvailableUpdate>(std::move(update));
}

namespace {

// A genuine signature of another release (an older one, say) must not
// pass for the one offered: the signer named its file, and the global
// signature covers that name.
Status require_offered_file(const UpdateSignature& signature, const AvailableUpdate& update) {
  std::optional<std::string> signed_file = signed_file_name(signature);
  if (!signed_file || update.file_name.empty() || *signed_file != update.file_name) {
    return fail(keys::kUpdateWrongFile,
                "signed for " + signed_file.value_or("no file") + ", offered " + update.file_name);
  }
  return {};
}

}  // namespace

Status verify_update_package(const UpdaterConfig& config, const AvailableUpdate& update, std::string_view bytes) {
  ASSIGN_OR_RETURN(UpdatePublicKey key, parse_update_public_key(config.public_key));
  ASSIGN_OR_RETURN(UpdateSignature signature, parse_update_signature(update.signature));
  RETURN_IF_ERROR(verify_update_signature(key, signature, bytes));
  return require_offered_file(signature, update);
}

Status verify_update_package_digest(const UpdaterConfig& config, const AvailableUpdate& update,
                                    const PackageDigestBytes& digest) {
  ASSIGN_OR_RETURN(UpdatePublicKey key, parse_update_public_key(config.public_key));
  ASSIGN_OR_RETURN(UpdateSignature signature, parse_update_signature(update.signature));
  RETURN_IF_ERROR(verify_update_digest(key, signature, digest));
  return require_offered_file(signature, update);
}

// The two steps run in this order, and either may be unset. A failed mark is logged and does not
// keep the probe from being shut down.
void UpdateExitHook::operator()() const {
  if (mark_normal_exit) {
    if (Status marked = mark_normal_exit(); !marked) {
      spdlog::error("Could not mark updater exit: {}", marked.error().text());
    }
  }
  if (shutdown_probe) shutdown_probe();
}

std::uint32_t UpdateResources::add(const std::string& window, AvailableUpdate update) {
  std::lock_guard lock(mutex_);
  // One counter serves all windows, starting at 1, and closing an entry does not give its id back.
  std::uint32_t rid = next_++;
  updates_.emplace(std::pair{window, rid}, std::move(update));
  return rid;
}

std::optional<AvailableUpdate> UpdateResources::find(const std::string& window, std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = updates_.find({window, rid});
  if (it == updates_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can go on using it after another thread
  // closes the entry.
  return it->second;
}

bool UpdateResources::close(const std::string& window, std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  return updates_.erase({window, rid}) > 0;
}

Result<Json> check_app_update_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string endpoint, host::arg<std::string>(call, "endpoint"));
  ASSIGN_OR_RETURN(std::string download_base, host::arg<std::string>(call, "downloadBase"));
  ASSIGN_OR_RETURN(bool via_proxy, host::arg<bool>(call, "viaProxy"));
  ASSIGN_OR_RETURN(auto connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(std::shared_ptr<UpdaterConfig> config, host::state<UpdaterConfig>(call, "updater"));
  ASSIGN_OR_RETURN(std::shared_ptr<UpdateResources> resources, host::state<UpdateResources>(call, "resources"));

  UpdateCheck check{endpoint, download_base, {}};
  std::shared_ptr<const ConnectionView> view = connection->read();
  // Refused before the proxy is looked at, whether or not the caller asked for it.
  if (view->poisoned) return fail(keys::kConnectionBusy);
  std::optional<LocalProxy> proxy = view->local_proxy();
  if (via_proxy) {
    if (!proxy->connected()) return fail(keys::kUpdateProxyRequired);
    check.proxy = proxy->url();
  }
  Result<std::optional<AvailableUpdate>> found = check_for_update(*config, check);
  if (!found) {
    spdlog::warn("update check failed: {}", found.error().describe());
    return fail(found.error());
  }
  if (!*found) return Json(nullptr);
  (*found)->proxy = check.proxy;
  // A reference into the offer that is moved away below, so the answer's fields must be filled
  // first; the id can be added only once the table has taken the offer.
  const AvailableUpdate& update = **found;
  Json answer{{"currentVersion", update.current_version},
              {"version", update.version},
              {"body", update.body ? Json(*update.body) : Json(nullptr)},
              {"rawJson", update.raw}};
  answer["rid"] = resources->add(call.window, std::move(**found));
  return answer;
}

}  // namespace qm::desktop
