// The tray on Linux: a StatusNotifierItem with a D-Bus menu, through
// libayatana-appindicator (GTK 3). Built into the tray module only, so a
// headless client never maps GTK and a client in the tray maps no WebKit.

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <memory>

#include <spdlog/spdlog.h>

#include "platform/tray.h"
#include "platform/tray_ayatana.h"

namespace qm::platform {

namespace {

constexpr const char* kImageNames[] = {"quenmoor-tray-default", "quenmoor-tray-connected"};

const char* image_name(TrayImage image) { return kImageNames[image == TrayImage::kConnected ? 1 : 0]; }

class AyatanaTray final : public TrayBackend {
 public:
  AyatanaTray() = default;
  AyatanaTray(const AyatanaTray&) = delete;
  AyatanaTray& operator=(const AyatanaTray&) = delete;

  ~AyatanaTray() override {
    for (auto& [id, item] : items_) g_object_unref(item.widget);
    if (indicator_) {
      // The indicator may outlive this reference (its bus calls still hold
      // one) and report a connection change later: not to us any more.
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    if (menu_) g_object_unref(menu_);
    if (bus_) g_object_unref(bus_);
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }

  Status create(const std::string& icon_id, const std::vector<TrayEntry>& menu, TrayImage image,
                const std::string& tooltip, TrayCallbacks callbacks) override {
    if (indicator_) return fail("tray exists", "the tray icon was already created");
    callbacks_ = std::move(callbacks);
    // The indicator reaches the bus through the process's shared session
    // connection, which it would open asynchronously and give up on
    // silently; opened here, a missing bus is said once in the log.
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      spdlog::warn("tray: no session bus ({}); running without a tray icon", error ? error->message : "unknown");
      g_clear_error(&error);
    }
    RETURN_IF_ERROR(write_images());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayEntry& entry : menu) add(GTK_MENU_SHELL(menu_), -1, entry);
    indicator_ = app_indicator_new_with_path(icon_id.c_str(), image_name(image),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    // Without a tray host the library would fall back to an old XEmbed
    // status icon, which crashed the client on a desktop without a tray
    // host: the client runs without an icon instead and registers when a
    // host appears.
    AppIndicatorClass* klass = APP_INDICATOR_GET_CLASS(indicator_);
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return set_tooltip(tooltip);
  }

  Status set_text(const std::string& id, const std::string& text) override {
    ASSIGN_OR_RETURN(Item * item, find(id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
    return {};
  }

  Status set_enabled(const std::string& id, bool enabled) override {
    ASSIGN_OR_RETURN(Item * item, find(id));
    gtk_widget_set_sensitive(item->widget, enabled);
    return {};
  }

  Status set_checked(const std::string& id, bool checked) override {
    ASSIGN_OR_RETURN(Item * item, find(id));
    if (!GTK_IS_CHECK_MENU_ITEM(item->widget)) return fail("not a check item", id);
    item->checked = checked;
    apply_check(*item);
    return {};
  }

  Status insert(const std::string& parent, std::size_t position, const TrayEntry& entry) override {
    GtkMenuShell* shell = GTK_MENU_SHELL(menu_);
    if (!parent.empty()) {
      ASSIGN_OR_RETURN(Item * p, find(parent));
      GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(p->widget));
      if (!submenu) return fail("not a submenu", parent);
      shell = GTK_MENU_SHELL(submenu);
    }
    if (items_.contains(entry.id)) RETURN_IF_ERROR(remove(entry.id));
    add(shell, static_cast<int>(position), entry);
    return {};
  }

  Status remove(const std::string& id) override {
    auto it = items_.find(id);
    if (it == items_.end()) return fail("no menu entry", id);
    GtkWidget* widget = it->second.widget;
    std::vector<std::string> children = it->second.children;
    items_.erase(it);
    for (const std::string& child : children) {
      if (auto c = items_.find(child); c != items_.end()) {
        g_object_unref(c->second.widget);
        items_.erase(c);
      }
    }
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    g_object_unref(widget);
    return {};
  }

  Status set_image(TrayImage image) override {
    if (!indicator_) return fail("no tray icon");
    app_indicator_set_icon_full(indicator_, image_name(image), "Quenmoor");
    return {};
  }

  Status set_tooltip(const std::string& text) override {
    if (!indicator_) return fail("no tray icon");
    // The item has no tooltip of its own: hosts show the title, and the
    // speed line (after the status) goes into the label beside the icon.
    app_indicator_set_title(indicator_, text.c_str());
    std::size_t line = text.find('\n');
    std::string label = line == std::string::npos ? std::string() : text.substr(line + 1);
    app_indicator_set_label(indicator_, label.c_str(), label.empty() ? "" : "↑ 0000.0 KB/s  ↓ 0000.0 KB/s");
    return {};
  }

 private:
  struct Item {
    GtkWidget* widget = nullptr;
    AyatanaTray* owner = nullptr;
    std::string id;
    bool checked = false;
    std::vector<std::string> children;
  };

  Status write_images() {
    gchar* dir = g_dir_make_tmp("quenmoor-tray-XXXXXX", nullptr);
    if (!dir) return fail("tray icon images", "no temporary directory");
    icon_dir_ = dir;
    g_free(dir);
    for (TrayImage image : {TrayImage::kDefault, TrayImage::kConnected}) {
      std::vector<std::uint8_t> rgba = tray_image_rgba(image);
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayImageSize,
                                                   kTrayImageSize, kTrayImageSize * 4, nullptr, nullptr);
      std::string path = (icon_dir_ / (std::string(image_name(image)) + ".png")).string();
      GError* error = nullptr;
      gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
      g_object_unref(pixbuf);
      if (!saved) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("tray icon images", text);
      }
    }
    return {};
  }

  Result<Item*> find(const std::string& id) {
    auto it = items_.find(id);
    if (it == items_.end()) return fail("no menu entry", id);
    return &it->second;
  }

  // Builds the widget of `entry` (and its children) and places it.
  void add(GtkMenuShell* shell, int position, const TrayEntry& entry) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case TrayEntryKind::kSeparator: widget = gtk_separator_menu_item_new(); break;
      case TrayEntryKind::kCheck: widget = gtk_check_menu_item_new_with_mnemonic(entry.text.c_str()); break;
      case TrayEntryKind::kItem:
      case TrayEntryKind::kSubmenu: widget = gtk_menu_item_new_with_mnemonic(entry.text.c_str()); break;
    }
    g_object_ref_sink(widget);
    Item& item = items_[entry.id];
    item = Item{widget, this, entry.id, entry.checked, {}};
    gtk_widget_set_sensitive(widget, entry.enabled);
    if (entry.kind == TrayEntryKind::kCheck) apply_check(item);
    if (entry.kind == TrayEntryKind::kSubmenu) {
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      for (const TrayEntry& child : entry.children) {
        add(GTK_MENU_SHELL(submenu), -1, child);
        item.children.push_back(child.id);
      }
    } else if (entry.kind != TrayEntryKind::kSeparator) {
      // The id lives in the map, whose nodes do not move.
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), &items_[entry.id]);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_insert(shell, widget, position);
  }

  // A check item shows what the client says, never what a click toggled.
  void apply_check(Item& item) {
    applying_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), item.checked);
    applying_ = false;
  }

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    AyatanaTray* self = item->owner;
    if (self->applying_) return;
    std::string id = item->id;
    if (GTK_IS_CHECK_MENU_ITEM(item->widget)) self->apply_check(*item);
    if (self->callbacks_.clicked) self->callbacks_.clicked(id);
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<AyatanaTray*>(data);
    if (connected) {
      spdlog::info("tray: the desktop's tray host shows the icon");
    } else if (!self->said_no_host_) {
      self->said_no_host_ = true;
      spdlog::warn("tray: no tray host on the session bus; running without a tray icon until one appears");
    }
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::map<std::string, Item> items_;
  std::filesystem::path icon_dir_;
  TrayCallbacks callbacks_;
  bool applying_ = false;
  bool said_no_host_ = false;
};

class GdkMonitors final : public Monitors {
 public:
  std::optional<Monitor> primary() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    // X servers without a declared primary output (Xvfb, many single-screen
    // set-ups) report none; the first monitor is the primary one there.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describe(monitor);
  }

  std::vector<Monitor> all() const override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe(monitor));
    }
    return out;
  }

 private:
  static Monitor describe(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale, double(scale)};
  }
};

}  // namespace

std::unique_ptr<TrayBackend> make_ayatana_tray() { return std::make_unique<AyatanaTray>(); }

std::unique_ptr<Monitors> make_gdk_monitors() { return std::make_unique<GdkMonitors>(); }

}  // namespace qm::platform
