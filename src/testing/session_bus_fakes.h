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

  // Owns `name`, exports `xml`'s interface at `path`; `handler` answers
  // calls (return the reply tuple, or set *error to refuse).
  BusService(std::string name, std::string path, const std::string& xml, Handler handler);
  ~BusService();

  bool owned() const;
  GDBusConnection* connection() const { return bus_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);

  std::string name_;
  Handler handler_;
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

// The first item of `menu` (depth first) whose label is `label`.
const MenuItem* find_item(const MenuItem& menu, const std::string& label);

}  // namespace qm::desktop::testing
