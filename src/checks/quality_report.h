#pragma once

// Saving the front end's network quality report: the PNG bytes it drew are
// checked (size and signature, nothing more), the user picks a place with
// the desktop's save dialog, and the bytes are written there atomically, so
// a failed write never leaves a cut or emptied file behind.

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "platform/file_dialog.h"

namespace qm::checks {

inline constexpr std::size_t kMinReportBytes = 8;
inline constexpr std::size_t kMaxReportBytes = 8'388'608;
inline constexpr std::string_view kReportFileName = "Quenmoor-quality.png";
// How long a save dialog may stay open before the save gives up.
inline constexpr std::chrono::hours kReportDialogLimit{1};

// 8 B to 8 MiB beginning with the PNG signature.
bool is_png_report(std::string_view bytes);

// True: written; false: the user cancelled. Every failure is
// "quality.exportFailed" (no dialog for bytes that are no PNG).
Result<bool> save_quality_report(platform::FileDialog& dialog, std::string_view png,
                                 std::chrono::milliseconds dialog_limit = kReportDialogLimit);

}  // namespace qm::checks
