#pragma once

// The desktop clipboard's file list (text/uri-list), for sharing files that
// the user copied in the file manager and putting a received file there.
//
// On Linux the session's own tools do the work, started from an argument
// vector (never a shell): wl-paste and wl-copy under Wayland, xclip under
// X11. Without a display, or without the tool, every call answers
// kClipboardUnsupported.
//
// Thread rules: any thread; calls wait for the tool (a few seconds at most),
// so commands run them off the event loop.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/message_keys.h"
#include "base/result.h"

namespace qm::platform {

inline constexpr const char* kClipboardUnsupported = keys::kLanClipboardUnsupported;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The local files on the clipboard, in order; empty when it holds
  // something else. Errors: kClipboardUnsupported, or the system's text
  // when the tool could not be started.
  virtual Result<std::vector<std::filesystem::path>> read_files() = 0;
  // Makes `file` the clipboard's file list. Errors: kClipboardUnsupported,
  // the system's text, or "clipboard command failed" when the tool fails.
  virtual Status write_file(const std::filesystem::path& file) = 0;
};

// Which session the tools serve and where they are looked for.
struct ClipboardSession {
  bool wayland = false;  // WAYLAND_DISPLAY set
  bool x11 = false;      // DISPLAY set
  std::string path;      // the PATH to search
  std::chrono::milliseconds limit{5000};
};

// This process's session (its environment).
ClipboardSession current_clipboard_session();
std::unique_ptr<Clipboard> make_clipboard(ClipboardSession session);
std::unique_ptr<Clipboard> make_system_clipboard();

// "file://" URIs of local absolute paths, each byte outside the unreserved
// set and "/" percent-encoded; one per line, CRLF-terminated.
std::string file_uri_list(const std::vector<std::filesystem::path>& files);
// The local paths of a text/uri-list: comments and other schemes left out,
// "file://" with an empty or "localhost" host only.
std::vector<std::filesystem::path> parse_file_uri_list(std::string_view text);

}  // namespace qm::platform
