#pragma once

// The update check: fetches the update manifest (the configured one, or one
// the front end names), optionally through the client's own proxy, and
// answers the update it offers when its version is above the running one.
// The installer's address may be moved to a mirror base. The answer's "rid"
// names the update in the calling window's resource table, where the
// download and install steps find it later; the package is verified
// against the application's signing key before anything could run it.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}}, or the same members "url" and "signature" at the
// top level. Only https manifests, within 20 seconds, at most 1 MiB.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "host/invoke.h"
#include "updates/update_signature.h"

namespace qm::desktop {

inline constexpr std::chrono::seconds kUpdateCheckTimeout{20};
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// The longest version text taken from a manifest or a client: every record
// that carries a version (the trial record among them) has room for it.
inline constexpr std::size_t kMaxVersionBytes = 128;

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]", an optional leading
// "v" allowed. Compared by precedence (build metadata ignored).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0.
int compare_versions(const Version& a, const Version& b);

// The installer's address moved to `base`: the base's scheme, host, port
// and path without trailing "/", then "/" and the last path segment of
// `download`. Errors: "customRules.invalidUrl" (a base that is no valid
// http(s) address or has a query; a download address without a file name).
Result<std::string> rebase_download_url(std::string_view base, std::string_view download);

// What the check is made with.
struct UpdaterConfig {
  std::string endpoint;         // the configured manifest; "" = none
  std::string public_key;       // base64 minisign key of the application
  std::string current_version;  // of the running client
  std::string ca_file;          // extra trusted CAs ("" = the system's only)
};

struct UpdateCheck {
  std::string endpoint;       // "" after trimming: the configured one
  std::string download_base;  // "" after trimming: the manifest's address
  std::string proxy;          // "" = direct, else "http://127.0.0.1:PORT"
};

struct AvailableUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> body;
  Json raw;
  std::string download_url;
  // The last segment of the manifest's download address: the file offered,
  // which the signature's trusted comment must name (a mirror keeps it).
  std::string file_name;
  std::string signature;  // the manifest's text, checked against the key
  std::string proxy;      // the check's proxy, for the download too ("" = direct)
};

// Fetches and judges the manifest. Answers none when it offers nothing
// above the running version. Errors: "customRules.invalidUrl";
// "native.updateEndpointInsecure" (plain http); "native.updateNoEndpoint";
// "native.updateFetchFailed" (network, time-out, status other than 2xx);
// "native.updateManifestInvalid"; "native.updateNoPlatform";
// "native.updateKeyMissing" / "native.updateKeyInvalid" (the build's key);
// "native.updateSignatureInvalid" (not a signature of the application's
// key). Blocking: run it on the blocking pool.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterConfig& config, const UpdateCheck& check);

// Judges a fetched manifest `body` against the application's `key` and the
// running version, with the download address moved to `base` unless it is
// empty. A version over kMaxVersionBytes, or a download address (after the
// move) that is not https, is refused. The errors of check_for_update from
// "native.updateManifestInvalid" on.
Result<std::optional<AvailableUpdate>> read_update_manifest(std::string_view body, const UpdatePublicKey& key,
                                                            const std::string& current_version,
                                                            const std::string& base);

// Checks a downloaded package against the update's signature and the
// application's key, and that the signature is for the file offered.
// Errors: "native.updateSignatureInvalid", "native.updateKeyInvalid",
// "native.updateWrongFile".
Status verify_update_package(const UpdaterConfig& config, const AvailableUpdate& update, std::string_view bytes);
// The same for a package known by its BLAKE2b-512 digest (a prehashed
// signature only).
Status verify_update_package_digest(const UpdaterConfig& config, const AvailableUpdate& update,
                                    const PackageDigestBytes& digest);

// The bounds of a package download (installation: updates/app_install.h).
inline constexpr std::size_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::chrono::minutes kPackageTimeout{10};

// What runs right before the client ends to start an installer: the
// normal-exit mark for the crash watchdog (its failure is logged, the
// installation goes on), then the end of probing.
struct UpdateExitHook {
  std::function<Status()> mark_normal_exit;  // unset when no watchdog runs
  std::function<void()> shutdown_probe;
  void operator()() const;
};

// The updates found, per calling window, under 32-bit ids.
class UpdateResources {
 public:
  std::uint32_t add(const std::string& window, AvailableUpdate update);
  std::optional<AvailableUpdate> find(const std::string& window, std::uint32_t rid) const;
  // False when the window holds no such id.
  bool close(const std::string& window, std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::pair<std::string, std::uint32_t>, AvailableUpdate> updates_;
};

// The command {endpoint, downloadBase, viaProxy} (blocking). Reads the
// connection's published view: "native.connectionBusy" when poisoned;
// "customRules.proxyRequired" for viaProxy while not CONNECTED. Answers
// null or {currentVersion, version, body, rawJson, rid}. Uses the managed
// PublishedConnection, UpdaterConfig and UpdateResources.
Result<Json> check_app_update_command(host::Invoke& call);

}  // namespace qm::desktop
