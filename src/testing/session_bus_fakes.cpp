/*
 * Answers D-Bus calls in place of a tray watcher, a notification server and a shortcuts portal,
 * and keeps what callers sent for the test to read. Each fake builds one BusService, which owns
 * the bus name and passes incoming calls to the fake's handler on a thread of its own. The test
 * thread reads the same records through the public methods, so a mutex in each fake guards them.
 * The watcher's calls back to an item need one that has registered, and the portal's presses need
 * a session created first.
 */
#include "testing/session_bus_fakes.h"

#include <future>

namespace qm::desktop::testing {

namespace {

// GDBus turns away methods, arguments and property reads that do not fit this XML before they
// reach the handler, so a new method has to be declared here as well as handled.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
</interface></node>)";

// The fallback when a BusService is given no properties function. A host is always reported as
// present, and the item list stays empty even after an item has registered.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
  std::string n(name);
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// Copies one (ia{sv}av) node and calls itself for each child, so the result holds no pointer into
// the reply. A property that is absent or of another type leaves the field's default: enabled
// stays true, toggle_state stays 0.
MenuItem parse_item(GVariant* item) {
  MenuItem out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand out new references, released at the end. The &s lookups only borrow from
  // props, so their strings are copied into the item before that.
  g_variant_get(item, "(i@a{sv}@av)", &out.id, &props, &children);
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) out.label = label;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) out.enabled = enabled;
  const gchar* toggle = nullptr;
  if (g_variant_lookup(props, "toggle-type", "&s", &toggle)) out.toggle_type = toggle;
  g_variant_lookup(props, "toggle-state", "i", &out.toggle_state);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // Children come as an av array, so each is boxed in a variant that must be opened before the
    // node inside can be parsed.
    GVariant* inner = g_variant_get_variant(child);
    out.children.push_back(parse_item(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

// Waits twice: first for the thread to finish its setup, then up to 20 seconds for the bus to
// grant the name. It returns either way, so a test has to check owned().
BusService::BusService(std::string name, std::string path, const std::string& xml, Handler handler,
                       Properties properties)
    : name_(std::move(name)), handler_(std::move(handler)), properties_(std::move(properties)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> ready;
  // The thread copies path and xml but only refers to ready, which lives on the constructor's
  // stack, so it must not touch ready after set_value.
  thread_ = std::thread([this, path, xml, &ready] {
    // GDBus delivers calls and name callbacks to the context that is the thread's default when the
    // object is registered and the name requested, so this push must come before both.
    g_main_context_push_thread_default(context_);
    // A connection of our own: the shared one belongs to the code under test.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
      // The message bus flag makes the connection introduce itself to the bus and get a unique
      // name, which it needs before it can own a well-known one.
      bus_ = g_dbus_connection_new_for_address_sync(
          address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    // With no connection the loop never runs and owned_ stays false. The promise must still be
    // fulfilled, or the constructor would wait on it forever.
    if (!bus_) {
      ready.set_value();
      g_main_context_pop_thread_default(context_);
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {&BusService::on_call, &BusService::on_property, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object already in place.
    object_id_ = g_dbus_connection_register_object(bus_, path.c_str(), node_->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
    owner_id_ = g_bus_own_name_on_connection(
        bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* s = static_cast<BusService*>(self);
          // Runs from the loop started below, while the constructor waits on changed_. Nothing
          // sets owned_ back, so it tells that the name was acquired, not that it is still held.
          std::lock_guard lock(s->mutex_);
          s->owned_ = true;
          s->changed_.notify_all();
        },
        nullptr, this, nullptr);
    ready.set_value();
    g_main_loop_run(loop_);
    // Reached only after the destructor has asked the loop to quit. The name and the object go
    // first because both still need the open connection.
    g_bus_unown_name(owner_id_);
    g_dbus_connection_unregister_object(bus_, object_id_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
    g_main_context_pop_thread_default(context_);
  });
  // This wait also makes the thread's write to bus_ visible here, which is why connection() can
  // read it without the mutex.
  ready.get_future().wait();
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(20), [this] { return owned_; });
}

BusService::~BusService() {
  // Quit from inside the loop, so a quit before it runs is not lost.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // The thread uses loop_ and context_ until it ends, so both may be released only after the join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

GVariant* BusService::on_property(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                                  const gchar* name, GError** error, gpointer self) {
  auto* s = static_cast<BusService*>(self);
  if (!s->properties_) return watcher_property(bus, sender, path, interface, name, error, self);
  GVariant* value = s->properties_(name);
  // GDBus expects an error to be set whenever a property read returns null.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

bool BusService::owned() const {
  std::lock_guard lock(mutex_);
  return owned_;
}

// Runs on the service's thread. A non-empty error decides the outcome and the reply is then
// ignored; a null reply without an error is sent as an empty one, which suits methods that return
// nothing.
void BusService::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* s = static_cast<BusService*>(self);
  std::string error;
  GVariant* reply = s->handler_(sender ? sender : "", method, params, &error);
  if (!error.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                               error.c_str());
    return;
  }
  g_dbus_method_invocation_return_value(invocation, reply);
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() {
  service_ = std::make_unique<BusService>(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
      [this](const std::string& sender, const std::string& method, GVariant* params, std::string*) -> GVariant* {
        if (method == "RegisterStatusNotifierItem") {
          const gchar* arg = nullptr;
          g_variant_get(params, "(&s)", &arg);
          // For example, "/org/a/item" from ":1.7" is kept as (":1.7", "/org/a/item"), while
          // "org.a.tray" is kept as ("org.a.tray", "/StatusNotifierItem").
          std::string a(arg);
          // An object path comes from the sender; a bus name stands alone.
          auto item = a.starts_with("/") ? std::pair{sender, a} : std::pair{a, std::string("/StatusNotifierItem")};
          std::lock_guard lock(mutex_);
          // Only the first registration is kept; later ones are accepted but change nothing.
          if (!item_) item_ = item;
          registered_.notify_all();
        }
        return nullptr;
      });
}

std::optional<std::pair<std::string, std::string>> FakeStatusNotifierWatcher::wait_for_item(
    std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // The condition is tested before any waiting, so a zero deadline is a plain look at the present
  // state. A timeout gives an empty result.
  registered_.wait_for(lock, deadline, [this] { return item_.has_value(); });
  return item_;
}

// Takes the bus name from the recorded item but the path from the caller, since the menu has a
// path of its own. Null means no item, an error reply, a reply of another type or no answer in 5
// seconds. The caller releases the reply.
GVariant* FakeStatusNotifierWatcher::call(const std::string& path, const char* interface, const char* method,
                                          GVariant* params, const char* reply_type) {
  std::optional<std::pair<std::string, std::string>> item = wait_for_item(std::chrono::milliseconds(0));
  if (!item) return nullptr;
  return g_dbus_connection_call_sync(service_->connection(), item->first.c_str(), path.c_str(), interface, method,
                                     params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

std::string FakeStatusNotifierWatcher::string_property(const std::string& name) {
  std::optional<std::pair<std::string, std::string>> item = wait_for_item(std::chrono::milliseconds(0));
  if (!item) return {};
  GVariant* reply = call(item->second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Menu is an object path rather than a string, so both types are accepted. Other types give "",
  // the same as a failed read.
  std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(value, nullptr)
                        : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::optional<MenuItem> FakeStatusNotifierWatcher::layout() {
  std::string menu = string_property("Menu");
  if (menu.empty()) return std::nullopt;
  // Asks for the children of node 0, the root, with depth -1 for the whole tree and an empty name
  // list for all properties.
  GVariant* reply = call(menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, nullptr),
                         "(u(ia{sv}av))");
  if (!reply) return std::nullopt;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  MenuItem out = parse_item(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

bool FakeStatusNotifierWatcher::click(int id) {
  std::string menu = string_property("Menu");
  if (menu.empty()) return false;
  // The event carries a dummy value and a zero timestamp. True means that the item answered the
  // call, not that the click had an effect.
  GVariant* reply = call(menu, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

FakeNotificationServer::FakeNotificationServer(bool refuse) {
  service_ = std::make_unique<BusService>(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
      [this, refuse](const std::string&, const std::string& method, GVariant* params, std::string* error) -> GVariant* {
        // Answered before the refusal check, so a refusing server still introduces itself and
        // turns down only Notify.
        if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "quenmoor", "1", "1.2");
        if (refuse) {
          *error = "test server refuses";
          return nullptr;
        }
        const gchar* title = nullptr;
        const gchar* body = nullptr;
        // Null skips an argument, so only the title and body are read. The id to replace is among
        // those skipped, so a replacement is recorded as a further entry.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &title, &body, nullptr, nullptr,
                      nullptr);
        std::lock_guard lock(mutex_);
        shown_.emplace_back(title, body);
        // The id is the count after adding: 1 for the first notification, 2 for the second.
        return g_variant_new("(u)", static_cast<guint32>(shown_.size()));
      });
}

std::vector<std::pair<std::string, std::string>> FakeNotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

namespace {

constexpr const char* kPortalXml = R"xml(<node><interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts">
    <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
  </method>
  <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>)xml";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// ":1.42" -> "1_42", as the portal spells callers in object paths.
std::string path_token(std::string sender) {
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return sender;
}

// Gives "" when the option is absent or not a string.
std::string option(GVariant* options, const char* name) {
  const gchar* value = nullptr;
  return g_variant_lookup(options, name, "&s", &value) && value ? value : "";
}

}  // namespace

FakeGlobalShortcutsPortal::FakeGlobalShortcutsPortal() {
  service_ = std::make_unique<BusService>(
      "org.freedesktop.portal.Desktop", kPortalPath, kPortalXml,
      [this](const std::string& sender, const std::string& method, GVariant* params, std::string* error) -> GVariant* {
        std::string request;
        if (method == "CreateSession") {
          GVariant* options = g_variant_get_child_value(params, 0);
          std::string token = option(options, "handle_token");
          std::string session =
              std::string(kPortalPath) + "/session/" + path_token(sender) + "/" + option(options, "session_handle_token");
          g_variant_unref(options);
          {
            std::lock_guard lock(mutex_);
            session_ = session;
          }
          GVariantBuilder results;
          g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
          // The Response signal leaves before the method's reply, so the caller must already be
          // listening on the request path, which it can work out from its bus name and token:
          // ":1.42" with "t1" gives ".../request/1_42/t1".
          respond(sender, token, 0, g_variant_builder_end(&results));
          request = std::string(kPortalPath) + "/request/" + path_token(sender) + "/" + token;
        } else if (method == "BindShortcuts") {
          GVariant* shortcuts = g_variant_get_child_value(params, 1);
          GVariant* options = g_variant_get_child_value(params, 3);
          std::string token = option(options, "handle_token");
          g_variant_unref(options);
          std::vector<std::string> triggers;
          GVariantBuilder granted;
          g_variant_builder_init(&granted, G_VARIANT_TYPE("a(sa{sv})"));
          GVariantIter iter;
          g_variant_iter_init(&iter, shortcuts);
          const gchar* id = nullptr;
          GVariant* details = nullptr;
          // Unlike g_variant_iter_loop, this call leaves details for the body to release on each
          // turn.
          while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
            triggers.push_back(option(details, "preferred_trigger"));
            GVariantBuilder described;
            g_variant_builder_init(&described, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&described, "{sv}", "trigger_description",
                                  g_variant_new_string(triggers.back().c_str()));
            g_variant_builder_add(&granted, "(s@a{sv})", id, g_variant_builder_end(&described));
            g_variant_unref(details);
          }
          g_variant_unref(shortcuts);
          bool refuse = false;
          {
            std::lock_guard lock(mutex_);
            // Read and cleared under one lock, so one refuse_next() affects one binding. A refused
            // binding leaves bound_ as it was.
            refuse = refuse_next_;
            refuse_next_ = false;
            if (!refuse) bound_ = triggers;
          }
          GVariantBuilder results;
          g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
          if (refuse) {
            // A builder that is never ended has to be cleared, or what it has gathered would leak.
            g_variant_builder_clear(&granted);
          } else {
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&granted));
          }
          respond(sender, token, refuse ? 1 : 0, g_variant_builder_end(&results));
          request = std::string(kPortalPath) + "/request/" + path_token(sender) + "/" + token;
        } else {
          *error = "not offered by the test portal";
          return nullptr;
        }
        return g_variant_new("(o)", request.c_str());
      },
      [](const std::string& name) -> GVariant* {
        return name == "version" ? g_variant_new_uint32(1) : nullptr;
      });
}

// Sends to the one caller rather than to everyone, and takes over the floating results.
bool FakeGlobalShortcutsPortal::respond(const std::string& sender, const std::string& token, guint32 code,
                                        GVariant* results) {
  std::string path = std::string(kPortalPath) + "/request/" + path_token(sender) + "/" + token;
  return g_dbus_connection_emit_signal(service_->connection(), sender.c_str(), path.c_str(),
                                       "org.freedesktop.portal.Request", "Response",
                                       g_variant_new("(u@a{sv})", code, results), nullptr);
}

void FakeGlobalShortcutsPortal::refuse_next() {
  std::lock_guard lock(mutex_);
  refuse_next_ = true;
}

std::vector<std::string> FakeGlobalShortcutsPortal::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

// Broadcasts to whoever listens, and returns false if no session exists yet. True means the signal
// was sent, not that it was received.
bool FakeGlobalShortcutsPortal::press(const std::string& id, bool activated) {
  std::string session;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the lock is not held while the signal is sent.
    session = session_;
  }
  if (session.empty()) return false;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  return g_dbus_connection_emit_signal(service_->connection(), nullptr, kPortalPath,
                                       "org.freedesktop.portal.GlobalShortcuts",
                                       activated ? "Activated" : "Deactivated",
                                       g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64{0}, &options),
                                       nullptr);
}

// Tests the menu itself before its children, so with duplicate labels the outer or earlier one
// wins. The result points into menu and is valid only while that tree lives unchanged; null means
// no match.
const MenuItem* find_item(const MenuItem& menu, const std::string& label) {
  if (menu.label == label) return &menu;
  for (const MenuItem& child : menu.children) {
    if (const MenuItem* found = find_item(child, label)) return found;
  }
  return nullptr;
}

}  // namespace qm::desktop::testing
