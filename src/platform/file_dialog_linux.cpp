/*
 * Answers file and folder requests through GTK's native chooser, loaded at run time, or as
 * cancelled when there is no display or no usable GTK. A request becomes a heap-allocated Pending
 * that show() enters in the shared OpenRequests and queues to the GLib loop; show_dialog builds
 * the chooser there and on_response collects the choice. A Pending ends in finish, which removes
 * the entry, frees it and calls its callback. close_all ends what is still queued or showing and
 * makes later requests answer cancelled. When the environment names a save answer, save requests
 * take that path and skip GTK.
 */
#include "platform/file_dialog.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glib-object.h>
#include <glib.h>

namespace qm::platform {

namespace {

// GTK's values, fixed by its ABI.
constexpr int kActionOpen = 0;     // GTK_FILE_CHOOSER_ACTION_OPEN
constexpr int kActionSave = 1;     // GTK_FILE_CHOOSER_ACTION_SAVE
constexpr int kActionFolder = 2;   // GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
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
  void (*dialog_destroy)(void*) = nullptr;
  char* (*chooser_get_filename)(void*) = nullptr;
  GSList* (*chooser_get_filenames)(void*) = nullptr;
  void (*chooser_set_select_multiple)(void*, int) = nullptr;
  int (*chooser_set_current_folder)(void*, const char*) = nullptr;
  void (*chooser_set_current_name)(void*, const char*) = nullptr;
  void (*chooser_set_do_overwrite_confirmation)(void*, int) = nullptr;
};

// The slot's own type decides the cast and dlsym checks no signature, so each member of Gtk must
// match the C declaration of the function it is bound to.
template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

// Null when GTK 3 is not installed or lacks a function. The library stays
// loaded for the rest of the run once it was needed.
const Gtk* load_gtk() {
  // The first call decides for good: a missing library or one failed lookup leaves ok false, and
  // later calls return null without trying again. Concurrent first callers wait in call_once until
  // the table is filled.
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
         bind(library, "gtk_native_dialog_destroy", gtk.dialog_destroy) &&
         bind(library, "gtk_file_chooser_get_filename", gtk.chooser_get_filename) &&
         bind(library, "gtk_file_chooser_get_filenames", gtk.chooser_get_filenames) &&
         bind(library, "gtk_file_chooser_set_select_multiple", gtk.chooser_set_select_multiple) &&
         bind(library, "gtk_file_chooser_set_current_folder", gtk.chooser_set_current_folder) &&
         bind(library, "gtk_file_chooser_set_current_name", gtk.chooser_set_current_name) &&
         bind(library, "gtk_file_chooser_set_do_overwrite_confirmation", gtk.chooser_set_do_overwrite_confirmation);
  });
  return ok ? &gtk : nullptr;
}

// A variable set to an empty string counts as no display.
bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

enum class Mode { kFile, kFiles, kFolder, kSave };

struct Pending;

// The requests of one dialog object not answered yet, so that close_all can
// answer them.
struct OpenRequests {
  std::mutex mutex;  // "open dialogs lock"
  std::set<Pending*> open;
  bool closed = false;
};

// One request on its way to an answer, held by raw pointer until finish deletes it. GtkFileDialog
// fills the fields by position, so their order matters. The shared registry pointer keeps the lock
// alive even if the dialog object goes first.
struct Pending {
  const Gtk* gtk;
  Mode mode;
  FilePickRequest request;
  std::filesystem::path start;  // folders only
  FilePickCallback done;        // kFile, kFolder
  FilesPickCallback done_many;  // kFiles
  std::string default_name;     // kSave
  std::shared_ptr<OpenRequests> registry;
  guint source = 0;  // the queued show, until it runs (under the registry's lock)
  void* dialog = nullptr;  // once shown; the loop thread's alone
};

// Answers the request once, and frees it.
void finish(Pending* pending, FilePick one, FilesPick many) {
  // The lock is dropped before the callback runs, since a callback may ask for another dialog and
  // show() takes the same mutex. It is also dropped before the delete, which may release the last
  // reference to the registry. After close_all has cleared the set, the erase finds nothing.
  if (pending->registry) {
    std::lock_guard lock(pending->registry->mutex);
    pending->registry->open.erase(pending);
  }
  // Moved out so that the callbacks outlive the Pending they came from.
  FilePickCallback done = std::move(pending->done);
  FilesPickCallback done_many = std::move(pending->done_many);
  delete pending;
  if (done) done(std::move(one));
  if (done_many) done_many(std::move(many));
}

void on_response(void* dialog, int response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  FilePick one = std::optional<std::filesystem::path>();
  FilesPick many = std::vector<std::filesystem::path>();
  // Any response but accept leaves both answers empty, which means cancelled.
  if (response == kResponseAccept && pending->mode == Mode::kFiles) {
    std::vector<std::filesystem::path> chosen;
    GSList* names = pending->gtk->chooser_get_filenames(dialog);
    for (GSList* item = names; item; item = item->next) {
      // Items that are no local file have no name and are left out.
      if (item->data) chosen.emplace_back(static_cast<const char*>(item->data));
    }
    // The list and its strings belong to the caller; the paths above are copies.
    g_slist_free_full(names, g_free);
    many = std::move(chosen);
  } else if (response == kResponseAccept) {
    char* name = pending->gtk->chooser_get_filename(dialog);
    if (name) {
      one = std::optional<std::filesystem::path>(std::filesystem::path(name));
      g_free(name);
    } else {
      // An error rather than an empty pick, which would read as a cancel.
      one = fail("the chosen entry is not a local file");
    }
  }
  g_object_unref(dialog);
  finish(pending, std::move(one), std::move(many));
}

// Runs on the GLib main-loop thread, which GTK requires.
gboolean show_dialog(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  {
    // show() stores the id under this lock, so waiting here guarantees that the id is written
    // before it is cleared, even when the loop starts this function at once. Zero keeps close_all
    // from removing a source that already ends through G_SOURCE_REMOVE.
    std::lock_guard lock(pending->registry->mutex);
    pending->source = 0;
  }
  const Gtk& gtk = *pending->gtk;
  if (!gtk.init_check(nullptr, nullptr)) {
    finish(pending, std::optional<std::filesystem::path>(), std::vector<std::filesystem::path>());
    return G_SOURCE_REMOVE;
  }
  const char* title = pending->request.title.empty() ? nullptr : pending->request.title.c_str();
  // kFile and kFiles share the open action; the select-multiple call below tells them apart.
  int action = pending->mode == Mode::kFolder ? kActionFolder : pending->mode == Mode::kSave ? kActionSave : kActionOpen;
  void* dialog = gtk.native_new(title, nullptr, action, nullptr, nullptr);
  if (pending->mode == Mode::kSave) {
    gtk.chooser_set_do_overwrite_confirmation(dialog, 1);
    if (!pending->default_name.empty()) gtk.chooser_set_current_name(dialog, pending->default_name.c_str());
  }
  for (const FileFilter& filter : pending->request.filters) {
    void* gtk_filter = gtk.filter_new();
    gtk.filter_set_name(gtk_filter, filter.name.c_str());
    // Extensions come without their dot: "png" becomes the pattern "*.png".
    for (const std::string& extension : filter.extensions) gtk.filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    gtk.chooser_add_filter(dialog, gtk_filter);
  }
  if (pending->mode == Mode::kFiles) gtk.chooser_set_select_multiple(dialog, TRUE);
  if (!pending->start.empty()) (void)gtk.chooser_set_current_folder(dialog, pending->start.c_str());
  pending->dialog = dialog;
  // The handler's data is pending itself, which is also what close_all matches on to disconnect
  // it.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, nullptr, GConnectFlags{});
  gtk.dialog_show(dialog);
  return G_SOURCE_REMOVE;
}

void answer_cancelled(Pending* pending) {
  finish(pending, std::optional<std::filesystem::path>(), std::vector<std::filesystem::path>());
}

class GtkFileDialog final : public FileDialog {
 public:
  void pick_file(FilePickRequest request, FilePickCallback done) override {
    show(new Pending{nullptr, Mode::kFile, std::move(request), {}, std::move(done), {}, {}, nullptr});
  }
  // Only the filters and the default name carry over; the title stays empty, so GTK gets a null
  // title.
  void save_file(FileSaveRequest request, FilePickCallback done) override {
    FilePickRequest common;
    common.filters = std::move(request.filters);
    show(new Pending{nullptr, Mode::kSave, std::move(common), {}, std::move(done), {}, std::move(request.default_name),
                     nullptr});
  }
  void pick_files(FilePickRequest request, FilesPickCallback done) override {
    show(new Pending{nullptr, Mode::kFiles, std::move(request), {}, {}, std::move(done), {}, nullptr});
  }
  void pick_folder(FolderPickRequest request, FilePickCallback done) override {
    FilePickRequest common;
    common.title = std::move(request.title);
    show(new Pending{nullptr, Mode::kFolder, std::move(common), std::move(request.start), std::move(done), {}, {},
                     nullptr});
  }

  // Must run on the loop thread, as it reads dialog and calls GTK. The set is copied and cleared
  // under the lock but worked through without it, because finish locks the mutex again and a
  // callback may call back into this object. closed is never reset.
  void close_all() override {
    std::vector<Pending*> open;
    {
      std::lock_guard lock(registry_->mutex);
      registry_->closed = true;
      open.assign(registry_->open.begin(), registry_->open.end());
      registry_->open.clear();
      // A show still queued never runs.
      for (Pending* pending : open) {
        if (pending->source != 0) g_source_remove(pending->source);
        pending->source = 0;
      }
    }
    for (Pending* pending : open) {
      // Null for a request whose show was still queued; that one only needs its answer.
      if (pending->dialog) {
        // Its response, should closing emit one, finds no handler.
        g_signal_handlers_disconnect_by_data(pending->dialog, pending);
        pending->gtk->dialog_destroy(pending->dialog);
        g_object_unref(pending->dialog);
      }
      answer_cancelled(pending);
    }
  }

 private:
  // Takes over pending. A request that cannot be shown is answered on the caller's thread before
  // this returns; a queued one is answered later.
  void show(Pending* pending) {
    pending->gtk = has_display() ? load_gtk() : nullptr;
    pending->registry = registry_;
    {
      std::lock_guard lock(registry_->mutex);
      if (pending->gtk && !registry_->closed) {
        registry_->open.insert(pending);
        // Always queued, never run inline: the caller may be any thread, and
        // only the loop thread may touch GTK.
        pending->source = g_idle_add(show_dialog, pending);
        // Once the lock is released the loop thread may show, answer and free pending, so nothing
        // here may touch it again.
        return;
      }
    }
    // Outside the lock's scope, because finish takes the same mutex.
    answer_cancelled(pending);
  }

  std::shared_ptr<OpenRequests> registry_ = std::make_shared<OpenRequests>();
};

// Save dialogs answer the path a test named; the rest is the desktop's.
class ScriptedSaveDialog final : public FileDialog {
 public:
  explicit ScriptedSaveDialog(std::filesystem::path answer) : answer_(std::move(answer)) {}

  void pick_file(FilePickRequest request, FilePickCallback done) override {
    desktop_.pick_file(std::move(request), std::move(done));
  }
  void save_file(FileSaveRequest, FilePickCallback done) override {
    // Answers before returning, on the caller's thread; the filters and default name of the
    // request play no part.
    if (!answer_.is_absolute()) {
      done(fail("the scripted save answer is not an absolute path"));
      return;
    }
    done(std::optional<std::filesystem::path>(answer_));
  }
  void pick_files(FilePickRequest request, FilesPickCallback done) override {
    desktop_.pick_files(std::move(request), std::move(done));
  }
  void pick_folder(FolderPickRequest request, FilePickCallback done) override {
    desktop_.pick_folder(std::move(request), std::move(done));
  }
  void close_all() override { desktop_.close_all(); }

 private:
  std::filesystem::path answer_;
  // Constructing it only makes an empty registry. GTK is loaded at the first desktop request, so a
  // scripted save needs neither GTK nor a display.
  GtkFileDialog desktop_;
};

}  // namespace

std::shared_ptr<FileDialog> make_system_file_dialog() {
  // Read once, when the dialog is made: changing the variable later does not affect an existing
  // object. An empty value counts as unset.
  const char* answer = std::getenv(kSaveDialogAnswerVariable);
  if (answer != nullptr && *answer != '\0') return std::make_shared<ScriptedSaveDialog>(answer);
  return std::make_shared<GtkFileDialog>();
}

}  // namespace qm::platform
