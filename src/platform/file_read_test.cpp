// The one bounded regular-file read, against the kinds of entry a planted
// or damaged file can be.

#include "platform/file_read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

struct ReadCase {
  const char* name;
  std::size_t limit;
  FinalLink link;
  std::optional<std::string> content;  // nothing: the read fails with `failure`
  FileReadFailure failure = FileReadFailure::kSystem;
};

TEST(ReadRegularFile, OnlyWholeRegularFilesWithinTheLimit) {
  test::TempDir dir;
  test::write_file(dir / "file", "12345");
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  const ReadCase cases[] = {
      {"file", 5, FinalLink::kRefuse, "12345"},
      {"file", 4, FinalLink::kRefuse, std::nullopt, FileReadFailure::kTooLarge},
      {"link", 5, FinalLink::kRefuse, std::nullopt, FileReadFailure::kNotRegular},
      {"link", 5, FinalLink::kFollow, "12345"},
      // Opened without waiting for a writer, then refused.
      {"fifo", 5, FinalLink::kRefuse, std::nullopt, FileReadFailure::kNotRegular},
      {"dir", 5, FinalLink::kRefuse, std::nullopt, FileReadFailure::kNotRegular},
      {"missing", 5, FinalLink::kRefuse, std::nullopt, FileReadFailure::kMissing},
  };
  for (const ReadCase& c : cases) {
    auto got = read_regular_file(dir / c.name, c.limit, c.link);
    if (c.content) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, *c.content) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().failure, c.failure) << c.name << ": " << got.error().text;
    }
  }
}

TEST(ReadRegularFile, ProcFilesReadWhateverSizeTheyClaim) {
  // /proc files claim a size of 0 and are read to their end all the same.
  auto status = read_regular_file("/proc/self/status", 1 << 20, FinalLink::kFollow);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace qm::platform
