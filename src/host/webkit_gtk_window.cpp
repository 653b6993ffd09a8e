#include "host/webkit_gtk_window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "host/app.h"
#include "host/webkit_bridge.h"
#include "host/webkit_scheme.h"
#include "platform/gpu.h"
#include "platform/notifications.h"

namespace qm::host {

namespace {

// The page's dark background. The window shows it until the first web frame
// arrives (about half a second after start), so the user never sees a white
// flash. The view's own background colour alone did not cover that frame;
// the toplevel's CSS does.
constexpr const char* kBackground = "#12161d";

// A web process lost within this time of the previous loss is not brought
// back again: the page itself is what kills it.
constexpr gint64 kCrashLoopWindowUs = 60 * G_USEC_PER_SEC;

void paint_background(GtkWidget* window) {
  std::string css = std::string("window { background-color: ") + kBackground + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  GError* error = nullptr;
  if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } else {
    spdlog::warn("window background: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  g_object_unref(provider);
}

WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  // Without a GPU, composited rendering runs through a software GL that costs
  // the web process about 80 MB and draws the same page.
  if (!platform::has_render_device()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The pages play no media and draw no 3D; leaving these engines off keeps
  // them out of the web process.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Page console output is the only trace of front-end failures in a
  // window; it stays off unless asked for.
  if (const char* console = std::getenv("QUENMOOR_WEBVIEW_CONSOLE"); console && std::strcmp(console, "1") == 0) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  return settings;
}

void on_event_evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    spdlog::debug("event not delivered to the page: {}", error->message);
    g_error_free(error);
  }
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was terminated";
  }
  return "ended";
}

}  // namespace

WebkitGtkWindow::WebkitGtkWindow(App& app, const WindowConfig& config, WindowRole role)
    : app_(app),
      label_(config.label),
      url_(config.url),
      role_(role),
      transparent_(config.transparent),
      release_after_(config.release_hidden_page_after),
      min_size_{config.min_width, config.min_height},
      always_on_top_(config.always_on_top) {
  final_status_.title = config.title;
  final_status_.decorated = config.decorations;
  final_status_.resizable = config.resizable;
  final_status_.always_on_top = config.always_on_top;
  final_status_.size = {config.width, config.height};
  final_status_.min_size = min_size_;
}

std::shared_ptr<WebkitGtkWindow> WebkitGtkWindow::create(App& app, Hooks hooks, const WindowConfig& config,
                                                         WindowRole role, const WebkitGtkWindow* related) {
  std::shared_ptr<WebkitGtkWindow> window(new WebkitGtkWindow(app, config, role));
  window->hooks_ = std::move(hooks);
  window->build(config, related ? related->view_ : nullptr);
  return window;
}

WebkitGtkWindow::~WebkitGtkWindow() {
  if (!window_) return;
  if (app_.loop().on_loop_thread()) {
    destroy();
  } else {
    // GTK may only be touched on the main thread; leaking beats crashing.
    spdlog::error("window {} was released off the main thread while still open", label_);
  }
}

void WebkitGtkWindow::build(const WindowConfig& config, WebKitWebView* related) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_deletable(window, config.closable);
  if (config.transparent) {
    // An RGBA visual where the screen offers one (a compositor); without
    // one the page's own background is what shows.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  } else {
    paint_background(window_);
  }
  wm_functions_ = GDK_FUNC_MOVE;
  if (config.resizable) wm_functions_ = GdkWMFunction(wm_functions_ | GDK_FUNC_RESIZE);
  if (config.minimizable) wm_functions_ = GdkWMFunction(wm_functions_ | GDK_FUNC_MINIMIZE);
  if (config.maximizable) wm_functions_ = GdkWMFunction(wm_functions_ | GDK_FUNC_MAXIMIZE);
  if (config.closable) wm_functions_ = GdkWMFunction(wm_functions_ | GDK_FUNC_CLOSE);
  apply_size_limits();
  connect_signals();
  // A deferred page costs nothing until the window is first shown: no view,
  // no web process.
  if (!config.defer_page || config.visible) make_page(related);
  if (config.center) center();
  if (config.visible) (void)request(WindowRequest::kShow);
}

void WebkitGtkWindow::make_page(WebKitWebView* related) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_bridge(manager, app_, label_);
  WebKitSettings* settings = make_settings();
  // A related view runs in the web process of the view it names (and takes
  // its context), so a second window costs no second web process.
  view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                 manager, "settings", settings, nullptr))
                  : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", hooks_.context(),
                                                 "user-content-manager", manager, "settings", settings, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  GdkRGBA background;
  if (transparent_) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  } else if (gdk_rgba_parse(&background, kBackground)) {
    webkit_web_view_set_background_color(view_, &background);
  }
  // A window that cannot be resized takes its content's size, not the
  // default one: the view asks for exactly the window's size.
  if (!gtk_window_get_resizable(GTK_WINDOW(window_))) {
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  connect_view_signals();
  std::string uri = std::string(kWebkitOrigin) + "/" + (url_ == "index.html" ? std::string() : url_);
  webkit_web_view_load_uri(view_, uri.c_str());
}

void WebkitGtkWindow::load_page() {
  if (!window_ || view_) return;
  make_page(nullptr);
  // Loaded for one errand while hidden: it stays hidden and goes again like
  // any hidden page.
  if (!gtk_widget_get_visible(window_)) {
    // Its release delay counts from when it has loaded: a slow machine may
    // take longer than the delay to load it, and the errand waits for it.
    hold_page_show_ = true;
    errand_loading_ = true;
  }
}

void WebkitGtkWindow::release_page() {
  if (!view_) return;
  spdlog::info("window {}: hidden for {} s, its page is released", label_,
               std::chrono::duration_cast<std::chrono::seconds>(release_after_).count());
  g_signal_handlers_disconnect_by_data(view_, this);
  GtkWidget* view = GTK_WIDGET(view_);
  view_ = nullptr;
  errand_loading_ = false;
  // The page's listens went with it; the next page asks for its own.
  app_.events().forget_listens(label_);
  gtk_widget_destroy(view);
  if (hooks_.released) hooks_.released();
}

void WebkitGtkWindow::arm_release() {
  if (release_after_.count() <= 0 || !view_ || release_timer_ != 0) return;
  release_timer_ = g_timeout_add(static_cast<guint>(release_after_.count()), on_release_due, this);
}

void WebkitGtkWindow::disarm_release() {
  if (release_timer_ == 0) return;
  g_source_remove(release_timer_);
  release_timer_ = 0;
}

gboolean WebkitGtkWindow::on_release_due(gpointer self) {
  auto* window = static_cast<WebkitGtkWindow*>(self);
  window->release_timer_ = 0;
  if (window->window_ && !gtk_widget_get_visible(window->window_)) window->release_page();
  return G_SOURCE_REMOVE;
}

void WebkitGtkWindow::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroyed), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
}

void WebkitGtkWindow::connect_view_signals() {
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "show-notification", G_CALLBACK(on_show_notification), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

void WebkitGtkWindow::destroy() {
  if (!window_) return;
  final_status_ = status();
  final_status_.visible = false;
  final_status_.focused = false;
  disarm_release();
  // Handlers go first: nothing may call back into this object while GTK
  // tears the widgets down, or after.
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  GtkWidget* window = window_;
  bool had_page = view_ != nullptr;
  window_ = nullptr;
  view_ = nullptr;
  gtk_widget_destroy(window);
  if (had_page && hooks_.released) hooks_.released();
}

void WebkitGtkWindow::send_frame(std::string frame) {
  std::weak_ptr<WebkitGtkWindow> weak = weak_from_this();
  app_.loop().post([weak, frame = std::move(frame)] {
    if (auto self = weak.lock()) self->evaluate_event(frame);
  });
}

void WebkitGtkWindow::evaluate_event(const std::string& frame) {
  if (!view_) return;
  std::string script = event_script(frame);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_event_evaluated, nullptr);
}

Status WebkitGtkWindow::request(WindowRequest request) {
  if (!window_) return fail(keys::kWindowUnavailable, label_ + ": the window is closed");
  GtkWindow* window = GTK_WINDOW(window_);
  switch (request) {
    case WindowRequest::kShow:
      disarm_release();
      hold_page_show_ = false;
      errand_loading_ = false;
      if (!view_) make_page(nullptr);
      gtk_widget_show(window_);
      gtk_window_present(window);
      break;
    case WindowRequest::kHide:
      gtk_widget_hide(window_);
      arm_release();
      break;
    case WindowRequest::kSetFocus: gtk_window_present(window); break;
    case WindowRequest::kMinimize: gtk_window_iconify(window); break;
    case WindowRequest::kUnminimize: gtk_window_deiconify(window); break;
    case WindowRequest::kToggleMaximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      break;
    case WindowRequest::kUnmaximize: gtk_window_unmaximize(window); break;
    case WindowRequest::kClose: close(); break;
    case WindowRequest::kCenter: center(); break;
    case WindowRequest::kStartDragging: start_dragging(); break;
  }
  return {};
}

void WebkitGtkWindow::close() {
  // The hooks may keep the window (hiding it instead); they may also drop
  // other owners of this object.
  std::shared_ptr<WebkitGtkWindow> keep = shared_from_this();
  if (app_.window_event(*this, {WindowEventKind::kCloseRequested})) return;
  if (!window_) return;
  if (role_ == WindowRole::kMain) {
    app_.exit(0);
    return;
  }
  destroy();
  app_.events().remove_window(label_);
}

void WebkitGtkWindow::center() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* surface = gtk_widget_get_window(window_);
  GdkMonitor* monitor =
      surface ? gdk_display_get_monitor_at_window(display, surface) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  gtk_window_move(GTK_WINDOW(window_), area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
}

void WebkitGtkWindow::start_dragging() {
  // The page asks on mouse-down, one round trip later. A drag is only begun
  // while the primary button is still down: begun after release, some
  // window managers would glue the window to the pointer.
  GdkWindow* surface = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!surface || !pointer) return;
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, last_press_time_);
}

void WebkitGtkWindow::apply_size_limits() {
  GdkGeometry geometry{};
  geometry.min_width = min_size_.width;
  geometry.min_height = min_size_.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

Status WebkitGtkWindow::set_size(WindowGeometry size) {
  if (!window_) return fail(keys::kWindowUnavailable, label_ + ": the window is closed");
  int width = std::max({size.width, min_size_.width, 1});
  int height = std::max({size.height, min_size_.height, 1});
  // Before the window is first shown this sets the size it maps with.
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  if (view_ && !gtk_window_get_resizable(GTK_WINDOW(window_))) {
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

Status WebkitGtkWindow::set_min_size(WindowGeometry size) {
  if (!window_) return fail(keys::kWindowUnavailable, label_ + ": the window is closed");
  min_size_ = {std::max(size.width, 0), std::max(size.height, 0)};
  apply_size_limits();
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  if (width < min_size_.width || height < min_size_.height) {
    gtk_window_resize(GTK_WINDOW(window_), std::max(width, min_size_.width), std::max(height, min_size_.height));
  }
  return {};
}

Status WebkitGtkWindow::set_resizable(bool resizable) {
  if (!window_) return fail(keys::kWindowUnavailable, label_ + ": the window is closed");
  gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
  return {};
}

Status WebkitGtkWindow::set_always_on_top(bool on_top) {
  if (!window_) return fail(keys::kWindowUnavailable, label_ + ": the window is closed");
  gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  always_on_top_ = on_top;
  return {};
}

Status WebkitGtkWindow::set_position(int x, int y) {
  if (!window_) return fail(keys::kWindowUnavailable, label_ + ": the window is closed");
  gtk_window_move(GTK_WINDOW(window_), x, y);
  return {};
}

WindowStatus WebkitGtkWindow::status() const {
  if (!window_) return final_status_;
  GtkWindow* window = GTK_WINDOW(window_);
  GdkWindow* surface = gtk_widget_get_window(window_);
  GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
  WindowStatus s;
  s.visible = gtk_widget_get_visible(window_);
  s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.maximized = gtk_window_is_maximized(window);
  s.focused = gtk_window_is_active(window);
  s.resizable = gtk_window_get_resizable(window);
  s.always_on_top = always_on_top_;
  s.decorated = gtk_window_get_decorated(window);
  gtk_window_get_size(window, &s.size.width, &s.size.height);
  s.min_size = min_size_;
  s.scale = gtk_widget_get_scale_factor(window_);
  s.has_position = gtk_widget_get_mapped(window_);
  if (s.has_position) gtk_window_get_position(window, &s.x, &s.y);
  const char* title = gtk_window_get_title(window);
  s.title = title ? title : "";
  return s;
}

void WebkitGtkWindow::on_web_process_gone(WebKitWebProcessTerminationReason reason) {
  if (!view_) return;
  gint64 now = g_get_monotonic_time();
  bool again_soon = last_crash_us_ != 0 && now - last_crash_us_ < kCrashLoopWindowUs;
  last_crash_us_ = now;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || again_soon) {
    spdlog::error("window {}: the page's web process {}; not reloading", label_, termination_text(reason));
    return;
  }
  spdlog::error("window {}: the page's web process {}; reloading the page", label_, termination_text(reason));
  webkit_web_view_reload(view_);
}

gboolean WebkitGtkWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebkitGtkWindow*>(self)->close();
  return TRUE;  // close() decides; GTK must not destroy the window itself
}

void WebkitGtkWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* window = static_cast<WebkitGtkWindow*>(self);
  constexpr GdkWMFunction kAll =
      GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_MINIMIZE | GDK_FUNC_MAXIMIZE | GDK_FUNC_CLOSE);
  if (window->wm_functions_ != kAll) gdk_window_set_functions(gtk_widget_get_window(widget), window->wm_functions_);
}

gboolean WebkitGtkWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* window = static_cast<WebkitGtkWindow*>(self);
  window->app_.window_event(*window, {WindowEventKind::kFocusLost});
  return FALSE;
}

gboolean WebkitGtkWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  auto* window = static_cast<WebkitGtkWindow*>(self);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (!surface) return FALSE;
  // The outer (frame) origin, in physical pixels; configure events also
  // come for size changes, which are not moves.
  int x = 0;
  int y = 0;
  gdk_window_get_root_origin(surface, &x, &y);
  int scale = gtk_widget_get_scale_factor(widget);
  x *= scale;
  y *= scale;
  if (window->last_position_ && window->last_position_->first == x && window->last_position_->second == y) {
    return FALSE;
  }
  window->last_position_ = std::make_pair(x, y);
  window->app_.window_event(*window, {WindowEventKind::kMoved, x, y});
  return FALSE;
}

void WebkitGtkWindow::on_destroyed(GtkWidget*, gpointer self) {
  // Only reached when something other than destroy() took the window down.
  auto* window = static_cast<WebkitGtkWindow*>(self);
  window->disarm_release();
  window->window_ = nullptr;
  window->view_ = nullptr;
}

gboolean WebkitGtkWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<WebkitGtkWindow*>(self)->last_press_time_ = event->time;
  return FALSE;
}

gboolean WebkitGtkWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        spdlog::warn("window {}: navigation to {} blocked", static_cast<WebkitGtkWindow*>(self)->label_,
                     uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // Links open in the system browser through a command, never here.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: return FALSE;
  }
  return FALSE;
}

gboolean WebkitGtkWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                          gpointer) {
  return TRUE;
}

gboolean WebkitGtkWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  // The page needs no camera, location or similar grants; whatever it needs
  // goes through commands. Notifications are the one exception: the page's
  // own notifications go to the desktop's notification service
  // (on_show_notification), so they are granted when that service answers.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    std::shared_ptr<platform::Notifier> notifier =
        static_cast<WebkitGtkWindow*>(self)->app_.state().get<platform::Notifier>();
    // Asked on the GTK thread: the bus call answers at once or within its
    // own short time-out.
    if (notifier && notifier->available()) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean WebkitGtkWindow::on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer self) {
  auto* window = static_cast<WebkitGtkWindow*>(self);
  std::shared_ptr<platform::Notifier> notifier = window->app_.state().get<platform::Notifier>();
  if (!notifier) return TRUE;
  const gchar* title = webkit_notification_get_title(notification);
  const gchar* body = webkit_notification_get_body(notification);
  std::string title_text = title ? title : "";
  std::string body_text = body ? body : "";
  // The same bounds as send_desktop_notification: a page cannot flood the
  // desktop with long texts.
  if (title_text.size() > 320 || body_text.size() > 1200) return TRUE;
  // The bus call may wait a few seconds; it runs on the blocking pool, never
  // on the GTK thread.
  boost::asio::post(window->app_.runtime().blocking(), [notifier, title_text, body_text] {
    if (Status shown = notifier->notify(title_text, body_text); !shown) {
      spdlog::info("page notification not shown: {}", shown.error().describe());
    }
  });
  return TRUE;
}

void WebkitGtkWindow::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  static_cast<WebkitGtkWindow*>(self)->on_web_process_gone(reason);
}

void WebkitGtkWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebkitGtkWindow*>(self);
  // Also after a failed load: the page that failed holds no errand either.
  if (event != WEBKIT_LOAD_FINISHED || !window->errand_loading_) return;
  window->errand_loading_ = false;
  if (window->window_ && !gtk_widget_get_visible(window->window_)) window->arm_release();
}

gboolean WebkitGtkWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                            gpointer self) {
  // A navigation we blocked also ends here, as a cancelled load.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    spdlog::warn("window {}: loading {} failed: {}", static_cast<WebkitGtkWindow*>(self)->label_, uri ? uri : "",
                 error ? error->message : "unknown error");
  }
  return FALSE;  // the view's own error page still shows
}

}  // namespace qm::host
