/*
 * Finds the session bus address in the environment, opens a private GLib connection to it and
 * sends single signals over it. emit_session_signal connects through open_session_bus, which asks
 * session_bus_address first and stops on an empty answer. No connection is shared between
 * emissions: each one opens, flushes, closes and releases its own.
 */
#include "platform/session_bus_linux.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace qm::platform {

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  std::string socket = std::string(runtime) + "/bus";
  if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) return {};
  // D-Bus addresses give characters such as commas and semicolons a meaning, so the path must be
  // escaped before it can stand as a value.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

GDBusConnection* open_session_bus(std::string* error) {
  std::string address = session_bus_address();
  if (address.empty()) {
    *error = "no session bus";
    return nullptr;
  }
  GError* failure = nullptr;
  // The message-bus flag makes GLib send the Hello call that a bus daemon requires before other
  // messages.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!bus) {
    *error = failure && failure->message ? failure->message : "no session bus";
    if (failure) g_error_free(failure);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

Status emit_session_signal(std::string_view object_path, std::string_view interface, std::string_view member,
                           std::string_view text_argument) {
  std::string open_error;
  GDBusConnection* bus = open_session_bus(&open_error);
  if (!bus) return fail(open_error);
  GError* error = nullptr;
  std::string path(object_path), iface(interface), name(member), argument(text_argument);
  // Emitting only queues the message, so the flush has to succeed too before the signal counts as
  // sent.
  bool sent = g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), iface.c_str(), name.c_str(),
                                            g_variant_new("(s)", argument.c_str()), &error) &&
              g_dbus_connection_flush_sync(bus, nullptr, &error);
  // The text is copied here because g_clear_error frees the message it comes from.
  std::string failure = sent ? std::string() : (error && error->message ? error->message : "session bus error");
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!sent) return fail(failure, name);
  return {};
}

}  // namespace qm::platform
