#pragma once

// The desktop's file dialog: the user picks one file to open (or names one to
// save), or cancels.
//
// The answer arrives through a callback, on a thread of the dialog's choice
// (the GLib main-loop thread on Linux), exactly once per request. Callers
// that must wait hand over a one-shot channel (a promise) and wait on their
// own thread, never on the loop's.
//
// On Linux the dialog is GTK's native file chooser (a desktop portal where
// one runs). GTK is loaded at run time with dlopen, never linked, so a
// headless run keeps it out of memory. Without a display, without GTK or
// when its functions are missing, every request answers "cancelled".
//
// Thread rules: pick_file may be called from any thread.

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

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  virtual void pick_file(FilePickRequest request, FilePickCallback done) = 0;
  virtual void save_file(FileSaveRequest request, FilePickCallback done) = 0;
};

// The desktop's dialog (see above).
std::shared_ptr<FileDialog> make_system_file_dialog();

}  // namespace qm::platform
