#pragma once

// Desktop services on the test's private session bus, for the session
// tests: a StatusNotifierWatcher that records the items that register and
// can read and click their menus, and a notification server that records
// or refuses. Each runs on its own connection and main context thread.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::desktop::testing {

class BusService {
 public:
  using Handler = std::function<GVariant*(const std::string& sender, const std::string& method, GVariant* params,
                                          std::string* error)>;
  // The value of a property (a floating reference), or null for none.
  using Properties = std::function<GVariant*(const std::string& name)>;

  // Owns `name`, exports `xml`'s interface at `path`; `handler` answers
  // calls (return the reply tuple, or set *error to refuse); `properties`
  // answers property reads (the watcher's when not given).
  BusService(std::string name, std::string path, const std::string& xml, Handler handler,
             Properties properties = nullptr);
  ~BusService();

  bool owned() const;
  GDBusConnection* connection() const { return bus_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer self);

  std::string name_;
  Handler handler_;
  Properties properties_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  guint owner_id_ = 0;
  guint object_id_ = 0;
};

struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string toggle_type;
  int toggle_state = 0;
  std::vector<MenuItem> children;
};

class FakeStatusNotifierWatcher {
 public:
  FakeStatusNotifierWatcher();
  bool owned() const { return service_->owned(); }

  // The first item that registers (bus name, object path), waited for.
  std::optional<std::pair<std::string, std::string>> wait_for_item(std::chrono::milliseconds deadline);
  // A property of the item (org.kde.StatusNotifierItem).
  std::string string_property(const std::string& name);
  // The item's menu tree (com.canonical.dbusmenu GetLayout).
  std::optional<MenuItem> layout();
  // Sends a "clicked" event to the menu item with `id`.
  bool click(int id);

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params,
                 const char* reply_type);
  std::unique_ptr<BusService> service_;
  std::mutex mutex_;
  std::condition_variable registered_;
  std::optional<std::pair<std::string, std::string>> item_;
};

class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(bool refuse);
  std::vector<std::pair<std::string, std::string>> shown() const;
  bool owned() const { return service_->owned(); }

 private:
  std::unique_ptr<BusService> service_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// The desktop portal's GlobalShortcuts (org.freedesktop.portal.Desktop):
// sessions, bindings answered through Request objects' Response signal
// (refused when told to), and presses sent as Activated and Deactivated.
class FakeGlobalShortcutsPortal {
 public:
  FakeGlobalShortcutsPortal();
  bool owned() const { return service_->owned(); }
  // The next binding is refused, as when the user declines it.
  void refuse_next();
  // The preferred triggers of the newest binding, in the order asked.
  std::vector<std::string> bound() const;
  // Sends Activated (or Deactivated) for `id` in the newest session.
  bool press(const std::string& id, bool activated = true);

 private:
  bool respond(const std::string& sender, const std::string& token, guint32 code, GVariant* results);
  std::unique_ptr<BusService> service_;
  mutable std::mutex mutex_;
  bool refuse_next_ = false;
  std::string session_;
  std::vector<std::string> bound_;
};

// The first item of `menu` (depth first) whose label is `label`.
const MenuItem* find_item(const MenuItem& menu, const std::string& label);

}  // namespace qm::desktop::testing
