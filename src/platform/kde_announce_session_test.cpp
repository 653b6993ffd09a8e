// The KDE store's announcement on a private session bus that the test
// command starts (scripts/with_desktop.sh): a listener subscribed as KIO's
// scheduler is receives reparseSlaveConfiguration with its one text
// argument. Skipped without a session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/internet_settings_kde.h"
#include "platform/session_bus.h"

namespace qm::platform {
namespace {

struct Heard {
  int count = 0;
  std::string path, interface, member, argument;
};

void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* member,
               GVariant* parameters, gpointer data) {
  // GLib runs the handler in the main context that was the subscribing thread's default, which the
  // test itself iterates below, so Heard needs no lock.
  auto* heard = static_cast<Heard*>(data);
  ++heard->count;
  heard->path = path;
  heard->interface = interface;
  heard->member = member;
  // g_variant_get requires a format that matches the value, so the type is checked first. "&s"
  // borrows the text from `parameters`, hence the copy into `argument`.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    heard->argument = text;
  }
}

TEST(KdeProxyAnnouncement, KioHearsTheReparseSignal) {
  std::string address = session_bus_address();
  if (address.empty()) GTEST_SKIP() << "no session bus";
  // GLib expects the error pointer to be null before the call. The message bus flag makes the
  // connection introduce itself to the bus, without which it could not receive signals through it.
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(bus, nullptr) << (error ? error->message : "");
  Heard heard;
  // The null sender accepts the signal from any connection. `heard` is handed over by address, so
  // it has to outlive the subscription.
  guint subscription = g_dbus_connection_signal_subscribe(bus, nullptr, "org.kde.KIO.Scheduler",
                                                          "reparseSlaveConfiguration", "/KIO/Scheduler", nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &heard, nullptr);
  // The subscription's match rule reaches the bus before the signal does.
  GVariant* ping = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Only the arrival of the reply matters, not its content; a call that failed or took over five
  // seconds gives null, and the test goes on.
  if (ping) g_variant_unref(ping);

  announce_kde_proxy_change();
  // The thread default is null when no context was pushed, in which case GLib delivers to the
  // global default context.
  GMainContext* context = g_main_context_get_thread_default() ? g_main_context_get_thread_default()
                                                               : g_main_context_default();
  // Iterating with FALSE does not block, so the deadline is checked even when nothing arrives, and
  // a lost signal fails the count below instead of hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (heard.count == 0 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, FALSE);

  EXPECT_EQ(heard.count, 1);
  EXPECT_EQ(heard.path, "/KIO/Scheduler");
  EXPECT_EQ(heard.interface, "org.kde.KIO.Scheduler");
  EXPECT_EQ(heard.member, "reparseSlaveConfiguration");
  EXPECT_EQ(heard.argument, "");
  // Unsubscribing comes before `heard` goes out of scope, since the handler writes through its
  // address.
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace
}  // namespace qm::platform
