// The test-only save answer: a headless run's save dialog answers the named
// absolute path at once, and refuses a relative one.

#include "platform/file_dialog.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/await_answer.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

FilePick save_with(FileDialog& dialog) {
  boost::asio::io_context io;
  auto ask = [&](Answerer<FilePick> done) { dialog.save_file(FileSaveRequest{{}, "x.png"}, done); };
  std::future<FilePick> pick = boost::asio::co_spawn(
      io, await_answer<FilePick>(ask, FilePick(std::optional<std::filesystem::path>())), boost::asio::use_future);
  io.run();
  return pick.get();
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
