// The clipboard against the real xclip on a private X server that the test
// command starts (scripts/with_desktop.sh): a file list written is read
// back, and text that another program put there reads as no files.
// Skipped without a display or without xclip.

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/elevator.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(X11Clipboard, AWrittenFileIsReadBackAndTextReadsAsNoFiles) {
  ClipboardSession session = current_clipboard_session();
  session.wayland = false;  // the private X server only
  if (!session.x11) GTEST_SKIP() << "no private display";
  test::TempDir dir;
  for (const fs::path& file : {dir / "report.pdf", dir / "a b 名 100%.txt"}) {
    test::write_file(file, "x");
    auto clipboard = make_clipboard(session);
    Status written = clipboard->write_file(file);
    if (!written && written.error().key == kClipboardUnsupported) GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(written) << written.error().describe();
    Result<std::vector<fs::path>> read = clipboard->read_files();
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(*read, std::vector<fs::path>{file});
  }

  test::write_file(dir / "note.txt", "just words");
  Result<ElevatedResult> copied =
      run_captured({"/usr/bin/xclip", "-selection", "clipboard", "-i", (dir / "note.txt").string()}, std::nullopt, 20s, 4096);
  ASSERT_TRUE(copied) << copied.error().describe();
  Result<std::vector<fs::path>> read = make_clipboard(session)->read_files();
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_TRUE(read->empty());
}

}  // namespace
}  // namespace qm::platform
