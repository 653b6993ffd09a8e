// Saving the quality report: the PNG check, the save dialog's three answers
// and the atomic write over an existing file.

#include "checks/quality_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/file_dialog_fake.h"
#include "testing/temp_dir.h"

namespace qm::checks {
namespace {

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Binary mode keeps the signature's \r\n as written on every platform. A file that cannot be
// opened reads as an empty string.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sizes sit on both sides of each limit: 7 and 8 bytes, then 8,388,608 and 8,388,609. The JPEG
// text is 14 bytes long, so its size passes and the signature alone refuses it.
TEST(QualityReport, OnlyPngBytesOfASensibleSizeOpenTheDialog) {
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {kSignature.substr(0, 7), false},
      {kSignature, true},
      {kSignature + std::string(kMaxReportBytes - 8, 'x'), true},
      {kSignature + std::string(kMaxReportBytes - 7, 'x'), false},
      {"\xFF\xD8\xFF\xE0 JPEG file", false},
  };
  for (const auto& c : cases) {
    // A new dialog for each case, so an empty request list speaks for this case alone. Its default
    // answer is a cancel, so the accepted cases write no file.
    platform::FakeFileDialog dialog;
    Result<bool> saved = save_quality_report(dialog, c.bytes);
    EXPECT_EQ(is_png_report(c.bytes), c.ok) << c.bytes.size();
    if (!c.ok) {
      EXPECT_EQ(saved.error().key, "quality.exportFailed");
      EXPECT_TRUE(dialog.save_requests().empty()) << "no dialog for bytes that are no PNG";
    }
  }
}

TEST(QualityReport, TheChosenFileIsReplacedWhole) {
  test::TempDir dir;
  const std::filesystem::path target = dir.path() / "report.png";
  // The old text is longer than the eight new bytes, so a write that left the old tail in place
  // would fail the comparison below.
  test::write_file(target, "an older and longer report file");
  platform::FakeFileDialog dialog{std::optional<std::filesystem::path>(target)};
  Result<bool> saved = save_quality_report(dialog, kSignature);
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(read(target), kSignature);
  ASSERT_EQ(dialog.save_requests().size(), 1u);
  EXPECT_EQ(dialog.save_requests()[0].default_name, "Quenmoor-quality.png");
  ASSERT_EQ(dialog.save_requests()[0].filters.size(), 1u);
  EXPECT_EQ(dialog.save_requests()[0].filters[0].name, "PNG");
  EXPECT_EQ(dialog.save_requests()[0].filters[0].extensions, std::vector<std::string>{"png"});
}

TEST(QualityReport, CancelAndFailuresLeaveFilesAlone) {
  test::TempDir dir;
  platform::FakeFileDialog cancelled;
  EXPECT_EQ(save_quality_report(cancelled, kSignature), false);

  platform::FakeFileDialog gone;
  // The callback is dropped uncalled, which breaks the promise; the save returns at once instead
  // of waiting out the default hour.
  gone.drop_answers();
  EXPECT_EQ(save_quality_report(gone, kSignature).error().key, "quality.exportFailed");

  // Here the dialog does answer, but with an error, which must not be taken for a cancel.
  platform::FakeFileDialog not_local(fail("the chosen entry is not a local file"));
  EXPECT_EQ(save_quality_report(not_local, kSignature).error().key, "quality.exportFailed");

  // A write that fails (the target is a folder) keeps what was there.
  const std::filesystem::path folder = dir.path() / "taken";
  std::filesystem::create_directory(folder);
  test::write_file(folder / "inside", "kept");
  platform::FakeFileDialog onto_folder{std::optional<std::filesystem::path>(folder)};
  EXPECT_EQ(save_quality_report(onto_folder, kSignature).error().key, "quality.exportFailed");
  // The file inside shows that the folder was neither replaced nor emptied.
  EXPECT_EQ(read(folder / "inside"), "kept");
}

}  // namespace
}  // namespace qm::checks
