/*
 * Maps the registry-style values onto GNOME's proxy settings: one GSettings object for the mode,
 * ignore list and script URL, and one per protocol for host and port. open_gnome_internet_settings
 * looks up the schemas and builds a GnomeSettings, whose open() hands out GnomeKey objects that
 * check the access and pass each call back to it. ProxyEnable and AutoConfigURL share the single
 * mode key, so the order in which they are written matters. The define has to precede
 * gsettingsbackend.h, which refuses to compile without it.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include "platform/internet_settings_gnome.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/messages.h"
#include "base/strings.h"
#include "platform/proxy_server_text.h"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// TRUE searches the parent sources too. The caller owns the returned reference and must unref it;
// null means not installed.
GSettingsSchema* lookup_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  return source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

constexpr int kProtocolCount = kProxyProtocolCount;
using Endpoints = ProxyEndpoints;

std::string compose_server(const Endpoints& eps) { return compose_proxy_server(eps, SingleAddress::kHttpAndHttps); }
Result<Endpoints> parse_server(std::string_view text) { return parse_proxy_server(text, SingleAddress::kHttpAndHttps); }

class GnomeSettings : public InternetSettings, public std::enable_shared_from_this<GnomeSettings> {
 public:
  GnomeSettings(GSettingsBackend* backend, std::array<GSettingsSchema*, 4> schemas) {
    // schemas[0] is the root and schemas[p + 1] belongs to protocol p, so kSchemaIds must keep
    // that order. Each GSettings takes its own references, which lets the caller drop its own
    // afterwards. A null backend means the default one.
    root_.reset(g_settings_new_full(schemas[0], backend, nullptr));
    for (int p = 0; p < kProtocolCount; ++p) protocols_[p].reset(g_settings_new_full(schemas[p + 1], backend, nullptr));
  }

  Result<std::unique_ptr<InternetSettingsKey>> open(KeyAccess access) override;

  void notify(Notification what) override {
    if (what == Notification::kSettingsChanged) {
      std::lock_guard lock(mutex_);
      g_settings_sync();
    }
    (what == Notification::kSettingsChanged ? settings_changed_ : refreshes_).fetch_add(1);
  }

  std::uint64_t notification_count(Notification what) const override {
    return (what == Notification::kSettingsChanged ? settings_changed_ : refreshes_).load();
  }

  Result<std::optional<RawValue>> read(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::string mode = get_string(root_.get(), "mode");
    // ProxyEnable is never absent: it reads 1 for "manual" and 0 for any other mode, "auto"
    // included.
    if (name == kProxyEnable) return std::optional<RawValue>(number_value(mode == "manual" ? 1 : 0));
    std::optional<std::string> text;
    if (name == kProxyServer) text = compose_server(endpoints());
    if (name == kProxyOverride) text = join(ignore_hosts());
    // The URL counts as present only in "auto" mode, and then even if it is empty; one kept under
    // another mode reads as absent.
    if (name == kAutoConfigUrl && mode == "auto") return std::optional<RawValue>(text_value(autoconfig_url()));
    if (!text || text->empty()) return std::optional<RawValue>();
    return std::optional<RawValue>(text_value(*text));
  }

  Status write(std::string_view name, const RawValue& value) {
    std::lock_guard lock(mutex_);
    if (name == kProxyEnable) {
      std::optional<std::uint32_t> n = read_number(value);
      if (!n) return fail(keys::kSystemProxySettingsInvalid, "ProxyEnable must be a number");
      return set_enabled(*n != 0);
    }
    std::optional<std::string> text = read_text(value);
    if (!text) return fail(keys::kSystemProxySettingsInvalid, fmt::format("{} must be a text", name));
    if (name == kProxyServer) {
      // Parsed in full before anything is set, so a bad text changes nothing. The mode stays as it
      // is: storing a server does not switch the proxy on.
      ASSIGN_OR_RETURN(Endpoints eps, parse_server(*text));
      return set_endpoints(eps);
    }
    if (name == kProxyOverride) return set_ignore_hosts(text->empty() ? std::vector<std::string>{} : split(*text, ';'));
    if (name == kAutoConfigUrl) {
      // The URL goes first, so that "auto" does not start with the former one. The mode change
      // also ends "manual": ProxyEnable then reads 0 until it is written as nonzero, which in turn
      // ends "auto".
      RETURN_IF_ERROR(checked(g_settings_set_string(root_.get(), "autoconfig-url", text->c_str()), "autoconfig-url"));
      return set_mode("auto");
    }
    return fail(keys::kSystemProxySettingsInvalid, fmt::format("no GNOME setting for {}", name));
  }

  Status remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    // Turning off stands in for removal, since the mode key always has a value; an already
    // disabled proxy is therefore no kValueNotFound.
    if (name == kProxyEnable) return set_enabled(false);
    if (name == kProxyServer) {
      if (compose_server(endpoints()).empty()) return fail(kValueNotFound);
      return set_endpoints(Endpoints{});
    }
    if (name == kProxyOverride) {
      if (ignore_hosts().empty()) return fail(kValueNotFound);
      return set_ignore_hosts({});
    }
    if (name == kAutoConfigUrl) {
      // The same test as in read(): outside "auto" the value counts as absent, and a stored URL is
      // left alone.
      if (get_string(root_.get(), "mode") != "auto") return fail(kValueNotFound);
      g_settings_reset(root_.get(), "autoconfig-url");
      return set_mode("none");
    }
    return fail(kValueNotFound);
  }

 private:
  static std::string get_string(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v ? v : "";
    g_free(v);
    return out;
  }

  static std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ";" : "") + items[i];
    return out;
  }

  // A set call returns false when the key is not writable. Success only means that the change was
  // accepted, so the sync then waits for pending writes.
  static Status checked(gboolean ok, const char* key) {
    if (!ok) return fail(keys::kSystemProxySettingsReadOnly, fmt::format("GNOME proxy key {} is not writable", key));
    g_settings_sync();
    return {};
  }

  std::string autoconfig_url() const { return get_string(root_.get(), "autoconfig-url"); }

  Endpoints endpoints() const {
    Endpoints eps;
    for (int p = 0; p < kProtocolCount; ++p) {
      eps[p].host = get_string(protocols_[p].get(), "host");
      eps[p].port = g_settings_get_int(protocols_[p].get(), "port");
    }
    return eps;
  }

  std::vector<std::string> ignore_hosts() const {
    gchar** list = g_settings_get_strv(root_.get(), "ignore-hosts");
    std::vector<std::string> out;
    for (gchar** it = list; it && *it; ++it) out.emplace_back(*it);
    g_strfreev(list);
    return out;
  }

  Status set_mode(const char* mode) { return checked(g_settings_set_string(root_.get(), "mode", mode), "mode"); }

  Status set_enabled(bool on) {
    if (on) return set_mode("manual");
    // Turning off must not end "auto": writing ProxyEnable as 0 after AutoConfigURL would
    // otherwise drop the script mode just set.
    if (get_string(root_.get(), "mode") == "manual") return set_mode("none");
    return {};
  }

  Status set_endpoints(const Endpoints& eps) {
    for (int p = 0; p < kProtocolCount; ++p) {
      GSettings* s = protocols_[p].get();
      // An empty host means no proxy for this protocol, and both keys go back to their defaults.
      // g_settings_reset returns no result to pass to checked(), hence the sync after the loop.
      if (eps[p].host.empty()) {
        g_settings_reset(s, "host");
        g_settings_reset(s, "port");
        continue;
      }
      RETURN_IF_ERROR(checked(g_settings_set_string(s, "host", eps[p].host.c_str()), "host"));
      RETURN_IF_ERROR(checked(g_settings_set_int(s, "port", eps[p].port), "port"));
    }
    g_settings_sync();
    return {};
  }

  Status set_ignore_hosts(const std::vector<std::string>& hosts) {
    // Holds borrowed pointers into hosts, closed by the null that g_settings_set_strv needs to
    // find the end.
    std::vector<const gchar*> list;
    for (const std::string& h : hosts) list.push_back(h.c_str());
    list.push_back(nullptr);
    return checked(g_settings_set_strv(root_.get(), "ignore-hosts", list.data()), "ignore-hosts");
  }

  // Held by read(), write(), remove() and the sync in notify(). The private helpers run under it
  // and must not lock it again, since std::mutex is not recursive.
  mutable std::mutex mutex_;
  GObjectPtr<GSettings> root_;
  std::array<GObjectPtr<GSettings>, kProtocolCount> protocols_;
  std::atomic<std::uint64_t> settings_changed_{0};
  std::atomic<std::uint64_t> refreshes_{0};
};

// The shared pointer keeps the settings alive as long as the key. There is no change() override,
// so a batch is made one value at a time.
class GnomeKey : public InternetSettingsKey {
 public:
  GnomeKey(std::shared_ptr<GnomeSettings> settings, KeyAccess access)
      : settings_(std::move(settings)), access_(access) {}
  Result<std::optional<RawValue>> read(std::string_view name) override { return settings_->read(name); }
  Status write(std::string_view name, const RawValue& value) override {
    if (access_ != KeyAccess::kReadWrite) return fail(keys::kSystemProxySettingsReadOnly, "opened for reading only");
    return settings_->write(name, value);
  }
  Status remove(std::string_view name) override {
    if (access_ != KeyAccess::kReadWrite) return fail(keys::kSystemProxySettingsReadOnly, "opened for reading only");
    return settings_->remove(name);
  }

 private:
  std::shared_ptr<GnomeSettings> settings_;
  KeyAccess access_;
};

Result<std::unique_ptr<InternetSettingsKey>> GnomeSettings::open(KeyAccess access) {
  // shared_from_this needs an object already owned by a shared_ptr, which the make_shared below
  // provides.
  return std::unique_ptr<InternetSettingsKey>(std::make_unique<GnomeKey>(shared_from_this(), access));
}

constexpr std::array<const char*, 4> kSchemaIds = {kGnomeProxySchema, "org.gnome.system.proxy.http",
                                                   "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"};

}  // namespace

bool gnome_proxy_schema_installed() {
  for (const char* id : kSchemaIds) {
    GSettingsSchema* schema = lookup_schema(id);
    if (!schema) return false;
    g_settings_schema_unref(schema);
  }
  return true;
}

Result<std::shared_ptr<InternetSettings>> open_gnome_internet_settings(const std::optional<fs::path>& keyfile) {
  std::array<GSettingsSchema*, 4> schemas{};
  bool complete = true;
  for (std::size_t i = 0; i < kSchemaIds.size(); ++i) {
    schemas[i] = lookup_schema(kSchemaIds[i]);
    complete = complete && schemas[i] != nullptr;
  }
  std::shared_ptr<InternetSettings> settings;
  if (complete) {
    // With a keyfile the settings live in that file instead of the default backend. This reference
    // ends with the block, and the GSettings objects keep the backend alive.
    GObjectPtr<GSettingsBackend> backend(
        keyfile ? g_keyfile_settings_backend_new(keyfile->c_str(), "/", nullptr) : nullptr);
    settings = std::make_shared<GnomeSettings>(backend.get(), schemas);
  }
  // Runs on failure too, since some schemas may have been found although another is missing.
  for (GSettingsSchema* schema : schemas) {
    if (schema) g_settings_schema_unref(schema);
  }
  if (!settings) return fail(fmt::format("GSettings schema {} is not installed", kGnomeProxySchema));
  return settings;
}

}  // namespace qm::platform
