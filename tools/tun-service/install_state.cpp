#include "install_state.h"

#include <cstdio>
#include <thread>

#include "base/json.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/process.h"
#include "tun_protocol/digest.h"

namespace qm::standin {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = 65'536;

fs::path installed_file(const Behaviour& b) { return b.state_dir / "installed.json"; }

// Prints the reason and hands the code back, so a caller can return it directly: 2 for a bad
// manifest, 3 for a differing digest, 1 when writing the state or starting the listener fails.
int refuse(int code, const std::string& why) {
  std::fprintf(stderr, "velmora-tun-service stand-in: %s\n", why.c_str());
  return code;
}

// The listener of an earlier install, if it still runs as this program.
std::optional<platform::ProcessWatch> running_listener(const Behaviour& b) {
  Result<std::string> text = platform::read_regular_file_or_fail(pid_file(b), 32);
  if (!text) return std::nullopt;
  platform::ProcessId pid = 0;
  try {
    pid = std::stoi(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // To kill(2), 0 and negative numbers mean process groups, and 1 is init; none of them can be a
  // listener.
  if (pid <= 1) return std::nullopt;
  // Opened first, then checked: the watch is bound to this very process,
  // so a pid reused by another program after the check is never signalled.
  Result<platform::ProcessWatch> watch = platform::ProcessWatch::open(pid);
  if (!watch) return std::nullopt;
  // One error code for reading the link, one for the comparison; a failure in either counts as
  // "not our listener".
  std::error_code a, b_ec;
  if (!fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", a), "/proc/self/exe", b_ec) || a ||
      b_ec) {
    return std::nullopt;
  }
  return std::move(*watch);
}

// Asks first and kills only if the listener has not ended after 5 s or the wait itself failed, so
// this can take about 10 s.
void stop_listener(const Behaviour& b) {
  std::optional<platform::ProcessWatch> listener = running_listener(b);
  if (!listener) return;
  (void)listener->send(platform::Signal::kTerminate);
  Result<bool> ended = listener->wait_for_exit(std::chrono::seconds(5));
  if (!ended || !*ended) {
    (void)listener->send(platform::Signal::kKill);
    (void)listener->wait_for_exit(std::chrono::seconds(5));
  }
}

// Returns once the process is spawned, without waiting for it to listen. The new session lets it
// outlive the installer, and the environment is passed on with the variable that
// read_behaviour_file looks up.
Status start_listener(const Behaviour& b) {
  ASSIGN_OR_RETURN(fs::path self, platform::own_executable());
  platform::DetachedLaunch launch{self, {self.string(), "--serve"}, platform::current_environment(),
                                  platform::SessionMode::kNewSession};
  ASSIGN_OR_RETURN(platform::ProcessId pid, platform::spawn_detached(launch));
  (void)pid;
  (void)b;
  return {};
}

}  // namespace

fs::path key_file(const Behaviour& b) { return b.state_dir / "key.json"; }
fs::path pid_file(const Behaviour& b) { return b.state_dir / "serve.pid"; }

Result<TunKey> read_installed_key(const Behaviour& b) {
  ASSIGN_OR_RETURN(std::string text, platform::read_regular_file_or_fail(key_file(b), 4096));
  return parse_tun_credentials(text);
}

// A missing, unreadable or malformed record all give nothing, so callers cannot tell these cases
// apart.
std::optional<fs::path> installed_core(const Behaviour& b) {
  Result<std::string> text = platform::read_regular_file_or_fail(installed_file(b), kMaxManifestBytes);
  if (!text) return std::nullopt;
  Result<Json> doc = parse_json_strict(*text);
  if (!doc || !doc->is_object() || !doc->contains("core") || !(*doc)["core"].is_string()) return std::nullopt;
  return fs::path((*doc)["core"].get<std::string>());
}

int install(const Behaviour& b, const fs::path& manifest) {
  Result<std::string> text = platform::read_regular_file_or_fail(manifest, kMaxManifestBytes, platform::FinalLink::kFollow);
  if (!text) return refuse(2, "manifest unreadable: " + text.error().describe());
  Result<Json> doc = parse_json_strict(*text);
  // The size is tested first because operator[] adds a null for a missing name; that null then
  // fails is_string. Only exactly these three members pass.
  if (!doc || !doc->is_object() || doc->size() != 3 || !(*doc)["core"].is_string() ||
      !(*doc)["core_sha256"].is_string() || !doc->contains("credentials")) {
    return refuse(2, "manifest is not {core, core_sha256, credentials}");
  }
  Result<TunKey> key = parse_tun_credentials(dump_json((*doc)["credentials"]));
  if (!key) return refuse(2, "manifest credentials: " + key.error().describe());
  fs::path core = (*doc)["core"].get<std::string>();
  // Compared before anything is written, so a refused manifest leaves an earlier install as it
  // was.
  Result<std::string> digest = sha256_file_hex(core);
  if (!digest || *digest != (*doc)["core_sha256"].get<std::string>()) return refuse(3, "core digest differs");

  if (Status made = create_private_directories(b.state_dir); !made) return refuse(1, made.error().key);
  if (Status written = atomic_write_file(key_file(b), dump_json(tun_credentials_to_json(*key))); !written) {
    return refuse(1, written.error().key);
  }
  if (Status written = atomic_write_file(installed_file(b), dump_json(Json{{"core", core.string()}})); !written) {
    return refuse(1, written.error().key);
  }
  // Comes after both writes: if one fails, the old listener keeps running, and a new one finds the
  // new key in place.
  stop_listener(b);
  if (b.serve_after_install) {
    if (Status started = start_listener(b); !started) return refuse(1, started.error().key);
  }
  return 0;
}

// Deleting a file that does not exist is no error, and other failures are ignored, so the result
// is 0 either way. The pid file stays; running_listener checks the process it names before using
// it.
int uninstall(const Behaviour& b) {
  stop_listener(b);
  std::error_code ec;
  fs::remove(key_file(b), ec);
  fs::remove(installed_file(b), ec);
  fs::remove(b.state_dir / "session-config.json", ec);
  return 0;
}

}  // namespace qm::standin
