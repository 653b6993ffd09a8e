/*
 * Checks the bytes, asks for a place and writes there, in that order, so refused bytes open no
 * dialog and a cancel writes nothing. A promise turns the dialog's callback into a wait that
 * blocks the calling thread, so a dialog that needs this same thread to deliver its answer would
 * run into the limit.
 */
#include "checks/quality_report.h"

#include <future>
#include <memory>

#include "base/message_keys.h"
#include "platform/atomic_file.h"

namespace qm::checks {

bool is_png_report(std::string_view bytes) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  return bytes.size() >= kMinReportBytes && bytes.size() <= kMaxReportBytes && bytes.starts_with(kSignature);
}

Result<bool> save_quality_report(platform::FileDialog& dialog, std::string_view png,
                                 std::chrono::milliseconds dialog_limit) {
  if (!is_png_report(png)) return fail(keys::kQualityExportFailed, "not a PNG of 8 B to 8 MiB");
  // The callback owns the promise: a dialog that drops it without answering
  // breaks the promise, which ends the wait at once.
  auto answer = std::make_shared<std::promise<platform::FilePick>>();
  // Taken before `answer` is moved into the callback, which leaves it null.
  std::future<platform::FilePick> chosen = answer->get_future();
  platform::FileSaveRequest request{{{"PNG", {"png"}}}, std::string(kReportFileName)};
  dialog.save_file(std::move(request), [answer = std::move(answer)](platform::FilePick pick) mutable {
    answer->set_value(std::move(pick));
  });
  // A broken promise also counts as ready and throws from get() below. After a timeout the
  // callback still owns the promise, so a late answer is stored and ignored.
  if (chosen.wait_for(dialog_limit) != std::future_status::ready) {
    return fail(keys::kQualityExportFailed, "the save dialog did not answer");
  }
  platform::FilePick pick;
  try {
    pick = chosen.get();
  } catch (const std::future_error&) {
    return fail(keys::kQualityExportFailed, "the save dialog went away without an answer");
  }
  if (!pick) return fail(keys::kQualityExportFailed, pick.error().describe());
  // A successful pick without a path is the user's cancel, not a failure.
  if (!*pick) return false;
  if (Status written = atomic_write_file(**pick, png); !written) {
    return fail(keys::kQualityExportFailed, written.error().describe());
  }
  return true;
}

}  // namespace qm::checks
