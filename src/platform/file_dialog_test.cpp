// The test-only save answer: a headless run's save dialog answers the named
// absolute path at once, and refuses a relative one.

#include "platform/file_dialog.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

FilePick save_with(FileDialog& dialog) {
  return wait_for_pick<FilePick>(
      [&](std::function<void(FilePick)> done) { dialog.save_file(FileSaveRequest{{}, "x.png"}, std::move(done)); },
      FilePick(std::optional<std::filesystem::path>()));
}

TEST(ScriptedSaveDialog, AnswersTheNamedAbsolutePathAndRefusesARelativeOne) {
  {
    test::ScopedEnv answer(kSaveDialogAnswerVariable, "/tmp/report/Quenmoor-quality.png");
    FilePick pick = save_with(*make_system_file_dialog());
    ASSERT_TRUE(pick) << pick.error().describe();
    ASSERT_TRUE(*pick);
    EXPECT_EQ(**pick, std::filesystem::path("/tmp/report/Quenmoor-quality.png"));
  }
  test::ScopedEnv relative(kSaveDialogAnswerVariable, "report.png");
  EXPECT_FALSE(save_with(*make_system_file_dialog()));
}

}  // namespace
}  // namespace qm::platform
