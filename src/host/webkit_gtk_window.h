#pragma once

// One window of the windowed transport: a GTK toplevel holding a WebKitGTK
// web view that shows a page of the page scheme. The view (and with it the
// page's web process) may come and go while the toplevel stays: a window
// configured with defer_page gets its view when first shown, and one with
// release_hidden_page_after drops it once hidden that long.
//
// Threads: everything except send_frame runs on the main (event-loop)
// thread, as GTK requires. send_frame posts there. The object may outlive its
// GTK window: after destroy() requests fail with "native.windowUnavailable",
// frames are dropped and status() reports the last known state, hidden.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/app_context.h"
#include "host/window.h"

namespace qm::host {

class App;

// What decides how a window ends when it is closed.
enum class WindowRole { kMain, kSecondary };

class WebkitGtkWindow final : public Window, public std::enable_shared_from_this<WebkitGtkWindow> {
 public:
  // Builds the window and starts loading its page; it is shown now only
  // when config.visible is set (otherwise the page shows it when laid out).
  // A window given `related` (an open window) shares its web process.
  // REQUIRES: main thread; `context` has the page scheme registered.
  // `context` is asked for the web context each time a view is made (the
  // factory may have let the previous one go); `released` is told when this
  // window dropped its view.
  struct Hooks {
    std::function<WebKitWebContext*()> context;
    std::function<void()> released;
  };
  static std::shared_ptr<WebkitGtkWindow> create(App& app, Hooks hooks, const WindowConfig& config, WindowRole role,
                                                 const WebkitGtkWindow* related = nullptr);
  ~WebkitGtkWindow() override;

  const std::string& label() const override { return label_; }
  void send_frame(std::string frame) override;
  Status request(WindowRequest request) override;
  Status set_size(WindowGeometry size) override;
  Status set_min_size(WindowGeometry size) override;
  Status set_resizable(bool resizable) override;
  Status set_always_on_top(bool on_top) override;
  Status set_position(int x, int y) override;
  WindowStatus status() const override;
  void load_page() override;
  bool take_page_show_hold() override { return std::exchange(hold_page_show_, false); }

  // Destroys the GTK window and its view. Idempotent. REQUIRES: main thread.
  void destroy();
  // Whether the window holds a web view (a loaded or loading page).
  bool has_page() const { return view_ != nullptr; }

 private:
  WebkitGtkWindow(App& app, const WindowConfig& config, WindowRole role);
  void build(const WindowConfig& config, WebKitWebView* related);
  void make_page(WebKitWebView* related);
  void release_page();
  void arm_release();
  void disarm_release();
  static gboolean on_release_due(gpointer self);
  void connect_signals();
  void connect_view_signals();
  void close();
  void center();
  void start_dragging();
  void apply_size_limits();
  void evaluate_event(const std::string& frame);
  void on_web_process_gone(WebKitWebProcessTerminationReason reason);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroyed(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);

  App& app_;
  Hooks hooks_;
  std::string label_;
  std::string url_;
  WindowRole role_;
  bool transparent_ = false;
  std::chrono::milliseconds release_after_{0};
  guint release_timer_ = 0;
  bool hold_page_show_ = false;  // the page was loaded for an errand, hidden
  bool errand_loading_ = false;   // that page has not finished loading yet
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowGeometry min_size_;
  bool always_on_top_ = false;
  guint32 last_press_time_ = GDK_CURRENT_TIME;
  gint64 last_crash_us_ = 0;  // monotonic time of the last web process loss
  WindowStatus final_status_;  // what status() reports once destroyed
  GdkWMFunction wm_functions_ = GDK_FUNC_ALL;
  std::optional<std::pair<int, int>> last_position_;  // the last reported move
};

}  // namespace qm::host
