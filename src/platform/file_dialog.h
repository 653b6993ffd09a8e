#pragma once

// The desktop's file dialogs: the user picks one file, several files or a
// folder to open, or names one file to save; or cancels.
//
// The answer arrives through a callback, on a thread of the dialog's choice
// (the GLib main-loop thread on Linux), exactly once per request. A dialog
// may stay open for as long as the user likes: callers wait without a
// thread, handing over the giver of base/await_answer.h as the callback,
// never by blocking one (least of all the loop's). close_all() ends every
// such wait when the client exits.
//
// On Linux the dialog is GTK's native file chooser (a desktop portal where
// one runs). GTK is loaded at run time with dlopen, never linked, so a
// headless run keeps it out of memory. Without a display, without GTK or
// when its functions are missing, every request answers "cancelled".
//
// Thread rules: every pick may be called from any thread; close_all() on
// the desktop loop's thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::platform {

// One named group of extensions ("Rule sets": "srs", "json", ...), given
// without dots.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FilePickRequest {
  std::vector<FileFilter> filters;
  std::string title;  // empty: the desktop's default
};

// A save dialog: the user names a file (which may not exist yet), starting
// from `default_name`; replacing an existing one is confirmed first.
struct FileSaveRequest {
  std::vector<FileFilter> filters;
  std::string default_name;
};

// A chosen local path, nothing when the user cancelled, or an error text
// when the dialog could not be shown or its choice is no local file.
using FilePick = Result<std::optional<std::filesystem::path>>;
using FilePickCallback = std::function<void(FilePick)>;

// Several chosen local paths (items that are no local file left out), an
// empty list when the user cancelled, or an error text when the dialog could
// not be shown.
using FilesPick = Result<std::vector<std::filesystem::path>>;
using FilesPickCallback = std::function<void(FilesPick)>;

struct FolderPickRequest {
  std::filesystem::path start;  // empty: the desktop's choice
  std::string title;            // empty: the desktop's default
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  virtual void pick_file(FilePickRequest request, FilePickCallback done) = 0;
  virtual void save_file(FileSaveRequest request, FilePickCallback done) = 0;
  // Any number of files, no filter unless given.
  virtual void pick_files(FilePickRequest request, FilesPickCallback done) = 0;
  // One folder.
  virtual void pick_folder(FolderPickRequest request, FilePickCallback done) = 0;
  // Closes every dialog still open and answers its request as cancelled;
  // requests made from then on answer cancelled at once. For the client's
  // exit, so that no wait for a person outlives it.
  virtual void close_all() = 0;
};

// For tests only: set and not empty, every save dialog answers this path at
// once, as if the user had chosen it (other dialogs are the desktop's), so
// that a headless run can save where the test reads. A relative path is
// refused as a dialog error.
inline constexpr const char* kSaveDialogAnswerVariable = "QUENMOOR_SAVE_DIALOG_ANSWER";

// The desktop's dialog (see above), with the test-only save answer when set.
std::shared_ptr<FileDialog> make_system_file_dialog();

}  // namespace qm::platform
