#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/global_shortcuts.h"
#include "platform/global_shortcuts_backends.h"
#include "platform/session_bus_linux.h"

namespace qm::platform {

namespace {
// A namespace of its own: this file shares a compilation unit with the
// other desktop facilities.
namespace portal {

// org.freedesktop.portal.GlobalShortcuts (the desktop portal, version 1):
// a session is created, the wanted shortcuts are bound to it (the portal
// may ask the user, and may pick other keys), and presses arrive as the
// signals Activated and Deactivated naming the session and the shortcut.
// Each method answers with a request object whose Response signal carries
// the outcome.
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// The portal answers the call itself at once (it may have to start first).
constexpr int kPortalCallTimeoutMs = 5000;
// The response to a binding may wait for the user's answer in the portal's
// own dialog. The event loop waits with it (grabs are synchronous), so the
// wait is bounded: past it the binding counts as refused.
constexpr auto kResponseDeadline = std::chrono::seconds(25);

struct KeyName {
  std::string_view code;
  std::string_view keysym;
};

// XKB keysym names of the named keys; letters, digits, keypad digits and
// F-keys are formed below.
constexpr KeyName kKeysymNames[] = {
    {"Space", "space"},         {"Enter", "Return"},          {"Tab", "Tab"},
    {"Escape", "Escape"},       {"Backspace", "BackSpace"},   {"Delete", "Delete"},
    {"Insert", "Insert"},       {"Home", "Home"},             {"End", "End"},
    {"PageUp", "Page_Up"},      {"PageDown", "Page_Down"},    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},      {"ArrowLeft", "Left"},        {"ArrowRight", "Right"},
    {"Comma", "comma"},         {"Period", "period"},         {"Minus", "minus"},
    {"Equal", "equal"},         {"Slash", "slash"},           {"Backslash", "backslash"},
    {"Semicolon", "semicolon"}, {"Quote", "apostrophe"},      {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Backquote", "grave"}, {"PrintScreen", "Print"},
    {"ScrollLock", "Scroll_Lock"}, {"Pause", "Pause"},        {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"}, {"NumpadMultiply", "KP_Multiply"}, {"NumpadDivide", "KP_Divide"},
    {"NumpadDecimal", "KP_Decimal"}, {"NumpadEnter", "KP_Enter"},
};

std::string keysym_name(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  }
  if (code.size() == 6 && code.starts_with("Digit")) return std::string(code.substr(5));
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return "KP_" + std::string(code.substr(6));
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') return std::string(code);
  for (const KeyName& k : kKeysymNames) {
    if (k.code == code) return std::string(k.keysym);
  }
  return {};
}

// ":1.42" -> "1_42", as the portal spells the caller in request paths.
std::string sender_token(GDBusConnection* bus) {
  std::string name = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  if (name.starts_with(':')) name.erase(0, 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string error_text(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

// Without the portal nothing in a Wayland session sees keys pressed in
// other programs' windows.
class NotOfferedShortcuts final : public GlobalShortcuts {
 public:
  explicit NotOfferedShortcuts(std::string reason) : reason_(std::move(reason)) {}
  Status grab(const KeyCombination&) override { return fail(kShortcutsNotOffered, reason_); }
  Status release(const KeyCombination&) override { return {}; }
  bool is_grabbed(const KeyCombination&) const override { return false; }
  void on_key(std::function<void(const KeyCombination&, KeyState)>) override {}
  bool session_offers() const override { return false; }

 private:
  std::string reason_;
};

class PortalShortcuts final : public GlobalShortcuts {
 public:
  // Takes the reference to `bus`.
  explicit PortalShortcuts(GDBusConnection* bus) : bus_(bus), sender_(sender_token(bus)) {
    // Subscribed on the calling thread's context, the event loop's: the
    // presses arrive where the key callback must run.
    for (const char* member : {"Activated", "Deactivated"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus_, kPortal, kInterface, member, kPortalPath,
                                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                  &PortalShortcuts::on_signal, this, nullptr));
    }
  }
  ~PortalShortcuts() override {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    close_session();
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  Status grab(const KeyCombination& combination) override {
    if (is_grabbed(combination)) return {};
    if (portal_trigger(combination).empty()) return fail(kShortcutsNotOffered, "no portal name for " + combination.code);
    std::vector<KeyCombination> wanted = grabs_;
    wanted.push_back(combination);
    if (Status bound = bind(wanted); !bound) {
      // The earlier shortcuts are bound again, as they were.
      if (Status restored = bind(grabs_); !restored) {
        spdlog::warn("global shortcuts: the portal did not bind the earlier shortcuts again: {}",
                     restored.error().describe());
        grabs_.clear();
      }
      return bound;
    }
    grabs_ = std::move(wanted);
    return {};
  }

  Status release(const KeyCombination& combination) override {
    auto it = std::find(grabs_.begin(), grabs_.end(), combination);
    if (it == grabs_.end()) return {};
    std::vector<KeyCombination> wanted = grabs_;
    wanted.erase(wanted.begin() + (it - grabs_.begin()));
    RETURN_IF_ERROR(bind(wanted));
    grabs_ = std::move(wanted);
    return {};
  }

  bool is_grabbed(const KeyCombination& combination) const override {
    return std::find(grabs_.begin(), grabs_.end(), combination) != grabs_.end();
  }

  void on_key(std::function<void(const KeyCombination&, KeyState)> callback) override { callback_ = std::move(callback); }

 private:
  struct Response {
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;
  };

  // A session binds its shortcuts once; a changed set is a new session.
  Status bind(const std::vector<KeyCombination>& wanted) {
    close_session();
    if (wanted.empty()) return {};
    std::string session_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    ASSIGN_OR_RETURN(GVariant* created, request("CreateSession", &options, [](GVariantBuilder* opts) {
                       return g_variant_new("(a{sv})", opts);
                     }));
    const gchar* handle = nullptr;
    std::string session;
    if (g_variant_lookup(created, "session_handle", "&s", &handle) && handle) session = handle;
    g_variant_unref(created);
    if (session.empty()) return fail(kShortcutsNotOffered, "the portal created no session");
    session_ = session;

    std::map<std::string, KeyCombination> ids;
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const KeyCombination& combination : wanted) {
      std::string trigger = portal_trigger(combination);
      ids.emplace(trigger, combination);
      GVariantBuilder details;
      g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&details, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&shortcuts, "(s@a{sv})", trigger.c_str(), g_variant_builder_end(&details));
    }
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE("a{sv}"));
    Result<GVariant*> bound = request("BindShortcuts", &bind_options, [&](GVariantBuilder* opts) {
      return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", opts);
    });
    if (!bound) {
      close_session();
      return fail(bound.error());
    }
    // The portal answers the shortcuts it bound; one that is missing was
    // refused (by the user, or held by another program).
    std::vector<std::string> granted;
    if (GVariant* list = g_variant_lookup_value(*bound, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const gchar* id = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, nullptr)) granted.emplace_back(id);
      g_variant_unref(list);
    }
    g_variant_unref(*bound);
    for (const auto& [id, combination] : ids) {
      if (std::find(granted.begin(), granted.end(), id) == granted.end()) {
        close_session();
        return fail(kShortcutTaken, "the portal did not bind " + id);
      }
    }
    ids_ = std::move(ids);
    return {};
  }

  // Calls `method` with a fresh handle token added to `options` (built into
  // the parameters by `params`) and waits for its Response: the results on
  // success, an error for a refusal, a failure or the deadline.
  template <class Params>
  Result<GVariant*> request(const char* method, GVariantBuilder* options, Params params) {
    std::string token = next_token();
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

    // The response is waited for on a context of its own, so nothing else
    // of the event loop runs in between.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Response response;
    guint subscription = subscribe_response(path, &response);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kInterface, method, params(options),
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs,
                                                  nullptr, &error);
    std::string answered_path;
    if (reply) {
      const gchar* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      answered_path = handle;
      g_variant_unref(reply);
      // Portals older than the handle token answer on a path of their own.
      if (answered_path != path && !response.done) {
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
        subscription = subscribe_response(answered_path, &response);
      }
      wait(context, response);
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (!reply) return fail(kShortcutsNotOffered, std::string(method) + ": " + error_text(error, "no answer"));
    if (!response.done) {
      // Past the deadline: the request goes, so a late answer changes nothing.
      g_dbus_connection_call(bus_, kPortal, answered_path.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr, nullptr);
      return fail(kShortcutTaken, std::string(method) + ": no answer in time");
    }
    if (response.code != 0) {
      if (response.results) g_variant_unref(response.results);
      return fail(kShortcutTaken, std::string(method) + (response.code == 1 ? ": refused by the user" : ": refused"));
    }
    return response.results;
  }

  guint subscribe_response(const std::string& path, Response* response) {
    return g_dbus_connection_signal_subscribe(
        bus_, kPortal, kRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          auto* r = static_cast<Response*>(data);
          if (r->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
          g_variant_get(params, "(u@a{sv})", &r->code, &r->results);
          r->done = true;
        },
        response, nullptr);
  }

  static void wait(GMainContext* context, Response& response) {
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kResponseDeadline).count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!response.done && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  void close_session() {
    ids_.clear();
    if (session_.empty()) return;
    // Nothing waits for it: a session that is gone is closed already.
    g_dbus_connection_call(bus_, kPortal, session_.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr, nullptr);
    session_.clear();
  }

  std::string next_token() { return "quenmoor" + std::to_string(++tokens_); }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer self) {
    auto* s = static_cast<PortalShortcuts*>(self);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (s->session_.empty() || s->session_ != session || !s->callback_) return;
    auto it = s->ids_.find(id);
    if (it == s->ids_.end()) return;
    KeyCombination combination = it->second;
    s->callback_(combination, std::string_view(member) == "Activated" ? KeyState::kPressed : KeyState::kReleased);
  }

  GDBusConnection* bus_;
  std::string sender_;
  std::vector<guint> subscriptions_;
  std::uint64_t tokens_ = 0;
  std::string session_;
  std::map<std::string, KeyCombination> ids_;  // by the portal's shortcut id
  std::vector<KeyCombination> grabs_;
  std::function<void(const KeyCombination&, KeyState)> callback_;
};

}  // namespace portal
}  // namespace

std::string portal_trigger(const KeyCombination& combination) {
  std::string key = portal::keysym_name(combination.code);
  if (key.empty()) return {};
  std::string out;
  if (combination.modifiers & kModControl) out += "CTRL+";
  if (combination.modifiers & kModAlt) out += "ALT+";
  if (combination.modifiers & kModShift) out += "SHIFT+";
  if (combination.modifiers & kModSuper) out += "LOGO+";
  return out + key;
}

std::unique_ptr<GlobalShortcuts> make_portal_global_shortcuts() {
  using namespace portal;
  std::string error;
  GDBusConnection* bus = open_session_bus(&error);
  if (!bus) {
    spdlog::warn("global shortcuts: no session bus for the desktop portal ({}); this session offers none", error);
    return std::make_unique<NotOfferedShortcuts>(error);
  }
  // The portal may be started by the bus on this first call.
  GError* failure = nullptr;
  GVariant* version = g_dbus_connection_call_sync(
      bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kInterface, "version"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &failure);
  if (!version) {
    std::string reason = error_text(failure, "no answer");
    spdlog::warn("global shortcuts: the session offers no GlobalShortcuts portal ({})", reason);
    g_object_unref(bus);
    return std::make_unique<NotOfferedShortcuts>("no GlobalShortcuts portal: " + reason);
  }
  g_variant_unref(version);
  return std::make_unique<PortalShortcuts>(bus);
}

}  // namespace qm::platform
