#include "platform/file_dialog.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <glib-object.h>
#include <glib.h>

namespace qm::platform {

namespace {

// GTK's values, fixed by its ABI.
constexpr int kActionOpen = 0;     // GTK_FILE_CHOOSER_ACTION_OPEN
constexpr int kActionSave = 1;     // GTK_FILE_CHOOSER_ACTION_SAVE
constexpr int kResponseAccept = -3;  // GTK_RESPONSE_ACCEPT

// The few GTK functions the dialog needs, looked up at run time so that the
// executable never links GTK: a headless run must not map it.
struct Gtk {
  int (*init_check)(int*, char***) = nullptr;
  void* (*native_new)(const char*, void*, int, const char*, const char*) = nullptr;
  void* (*filter_new)() = nullptr;
  void (*filter_set_name)(void*, const char*) = nullptr;
  void (*filter_add_pattern)(void*, const char*) = nullptr;
  void (*chooser_add_filter)(void*, void*) = nullptr;
  void (*dialog_show)(void*) = nullptr;
  char* (*chooser_get_filename)(void*) = nullptr;
  void (*chooser_set_current_name)(void*, const char*) = nullptr;
  void (*chooser_set_do_overwrite_confirmation)(void*, int) = nullptr;
};

template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

// Null when GTK 3 is not installed or lacks a function. The library stays
// loaded for the rest of the run once it was needed.
const Gtk* load_gtk() {
  static std::once_flag once;
  static Gtk gtk;
  static bool ok = false;
  std::call_once(once, [] {
    void* library = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    ok = bind(library, "gtk_init_check", gtk.init_check) &&
         bind(library, "gtk_file_chooser_native_new", gtk.native_new) &&
         bind(library, "gtk_file_filter_new", gtk.filter_new) &&
         bind(library, "gtk_file_filter_set_name", gtk.filter_set_name) &&
         bind(library, "gtk_file_filter_add_pattern", gtk.filter_add_pattern) &&
         bind(library, "gtk_file_chooser_add_filter", gtk.chooser_add_filter) &&
         bind(library, "gtk_native_dialog_show", gtk.dialog_show) &&
         bind(library, "gtk_file_chooser_get_filename", gtk.chooser_get_filename) &&
         bind(library, "gtk_file_chooser_set_current_name", gtk.chooser_set_current_name) &&
         bind(library, "gtk_file_chooser_set_do_overwrite_confirmation", gtk.chooser_set_do_overwrite_confirmation);
  });
  return ok ? &gtk : nullptr;
}

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

struct Pending {
  const Gtk* gtk;
  FilePickRequest request;
  FilePickCallback done;
  void* dialog = nullptr;
  bool save = false;
  std::string default_name;
};

void on_response(void* dialog, int response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  FilePick answer = std::optional<std::filesystem::path>();
  if (response == kResponseAccept) {
    char* name = pending->gtk->chooser_get_filename(dialog);
    if (name) {
      answer = std::optional<std::filesystem::path>(std::filesystem::path(name));
      g_free(name);
    } else {
      answer = fail("the chosen entry is not a local file");
    }
  }
  FilePickCallback done = std::move(pending->done);
  g_object_unref(dialog);
  delete pending;
  done(std::move(answer));
}

// Runs on the GLib main-loop thread, which GTK requires.
gboolean show_dialog(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const Gtk& gtk = *pending->gtk;
  if (!gtk.init_check(nullptr, nullptr)) {
    FilePickCallback done = std::move(pending->done);
    delete pending;
    done(std::optional<std::filesystem::path>());
    return G_SOURCE_REMOVE;
  }
  const char* title = pending->request.title.empty() ? nullptr : pending->request.title.c_str();
  void* dialog = gtk.native_new(title, nullptr, pending->save ? kActionSave : kActionOpen, nullptr, nullptr);
  if (pending->save) {
    gtk.chooser_set_do_overwrite_confirmation(dialog, 1);
    if (!pending->default_name.empty()) gtk.chooser_set_current_name(dialog, pending->default_name.c_str());
  }
  for (const FileFilter& filter : pending->request.filters) {
    void* gtk_filter = gtk.filter_new();
    gtk.filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) gtk.filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    gtk.chooser_add_filter(dialog, gtk_filter);
  }
  pending->dialog = dialog;
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, nullptr, GConnectFlags{});
  gtk.dialog_show(dialog);
  return G_SOURCE_REMOVE;
}

class GtkFileDialog final : public FileDialog {
 public:
  void pick_file(FilePickRequest request, FilePickCallback done) override {
    show(new Pending{nullptr, std::move(request), std::move(done), nullptr, false, {}});
  }

  void save_file(FileSaveRequest request, FilePickCallback done) override {
    show(new Pending{nullptr, FilePickRequest{std::move(request.filters), {}}, std::move(done), nullptr, true,
                     std::move(request.default_name)});
  }

 private:
  static void show(Pending* pending) {
    pending->gtk = has_display() ? load_gtk() : nullptr;
    if (!pending->gtk) {
      FilePickCallback done = std::move(pending->done);
      delete pending;
      done(std::optional<std::filesystem::path>());
      return;
    }
    // Always queued, never run inline: the caller may be any thread, and only
    // the loop thread may touch GTK.
    g_idle_add(show_dialog, pending);
  }
};

}  // namespace

std::shared_ptr<FileDialog> make_system_file_dialog() { return std::make_shared<GtkFileDialog>(); }

}  // namespace qm::platform
