/*
 * Sends desktop notifications through GDBus with blocking calls on the session bus. Both public
 * calls follow one path: get the connection, which is opened on first use and kept in the object,
 * call the service without starting it, then turn a missing reply into a failed Status with
 * readable text. A mutex guards the opening, so threads that arrive together share one connection.
 */
#include "platform/notifications.h"

#include <gio/gio.h>

#include <mutex>

#include "platform/session_bus_linux.h"

namespace qm::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The service answers at once; a hung one must not hold a command for long.
constexpr int kNotifyCallTimeoutMs = 5000;
// Let the desktop decide how long the notification stays.
constexpr gint32 kDefaultExpiry = -1;

// Only reads and edits the error; the caller still owns it and frees it after taking the returned
// copy of the text.
std::string error_text(GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
    return "no notification service on the session bus";
  }
  // Errors sent by the service carry a GDBus prefix with the D-Bus error name; stripping it leaves
  // the service's own words.
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "notification failed";
}

class SessionBusNotifier final : public Notifier {
 public:
  explicit SessionBusNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~SessionBusNotifier() override {
    if (bus_) g_object_unref(bus_);
  }

  Status notify(const std::string& title, const std::string& body) override {
    GDBusConnection* bus = connection();
    if (!bus) return fail(bus_error_);
    // Both builders stay empty: no actions and no hints. g_variant_new consumes them, so they need
    // no clearing afterwards, and the call in turn takes over the floating variant.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GError* error = nullptr;
    // No auto-start: a notification daemon is the desktop's to run, and a
    // bus that lacks one answers at once instead of launching something.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints,
                      kDefaultExpiry),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kNotifyCallTimeoutMs, nullptr, &error);
    // A null reply means that error is set, be it a refusal, a timeout or a reply that is not of
    // type (u).
    if (!reply) {
      std::string text = error_text(error);
      g_error_free(error);
      return fail(text, "Notify");
    }
    // The reply holds the notification's id, which is not kept, so a shown notification cannot be
    // replaced or closed later from here.
    g_variant_unref(reply);
    return {};
  }

  Status available() override {
    GDBusConnection* bus = connection();
    if (!bus) return fail(bus_error_);
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetServerInformation", nullptr,
                                    G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kNotifyCallTimeoutMs, nullptr,
                                    &error);
    if (!reply) {
      std::string text = error_text(error);
      g_error_free(error);
      return fail(text, "GetServerInformation");
    }
    g_variant_unref(reply);
    return {};
  }

 private:
  GDBusConnection* connection() {
    std::lock_guard lock(mutex_);
    // When opening yields null, bus_ stays null and the next call tries again, so a bus that
    // appears later is still picked up.
    if (!bus_) bus_ = open_session_bus(&bus_error_);
    return bus_;
  }

  std::string app_name_;
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  std::string bus_error_;
};

}  // namespace

std::unique_ptr<Notifier> make_desktop_notifier(std::string app_name) {
  return std::make_unique<SessionBusNotifier>(std::move(app_name));
}

}  // namespace qm::platform
