#pragma once

// The shell's log and link commands for the front end.
//
// Managed state they use (registered by the application):
//   LogBuffer          ("core")   the recent-log buffer, shared with the
//                                 connection record; read_logs takes only
//                                 the buffer's own lock, so nothing that
//                                 holds the record ever delays it;
//   platform::Opener   ("opener") the desktop's opener (a fake in tests).
//
// All bodies except log_directory block (file system, a child process): the
// command table runs them on the blocking pool. log_directory only reads the
// environment and may run on the event-loop thread. None takes a lock of the
// client's besides the LogBuffer's.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/utf8.h"
#include "host/invoke.h"
#include "platform/opener.h"

namespace qm {

// read_logs: no arguments -> the buffer's lines, oldest first (at most 200).
Result<Json> read_logs(host::Invoke& call);

// open_external {url}: null, or "native.openUnsupported" for every refusal:
// the link fails the check of normalize_external_url, or the opener fails.
// The opener receives the normalised link. Nothing is logged.
Result<Json> open_external(host::Invoke& call);
Status open_external_url(platform::Opener& opener, std::string_view text);

// open_log_directory: creates the folder of the log files (missing parts
// with mode 0700) and shows it in the file manager. Errors: the
// file_write_error of a failed create (base/messages.h), or the opener's
// error text.
Result<Json> open_log_directory(host::Invoke& call);
Status open_directory(platform::Opener& opener, const std::filesystem::path& dir);

// log_directory: the folder of the log files as text (characters that
// are not valid UTF-8 become U+FFFD); creates nothing.
Result<Json> log_directory(host::Invoke& call);

// The directory both log-directory commands name: the one the log file
// (logging.h) is written to, "logs" of the desktop's state folder or of a
// test run's data folder.
std::filesystem::path log_directory_path();

}  // namespace qm
