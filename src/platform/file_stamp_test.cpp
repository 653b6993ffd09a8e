// A stamp holds while nobody touches the file, and every kind of change
// moves it: a replacement with the same bytes, a write in place of the same
// size, a write dated back to the old time.

#include "platform/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

void overwrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(FileStamp, HoldsUntilTheFileChangesInAnyWay) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "config.json";
  ASSERT_TRUE(atomic_write_file(file, "{\"a\":1}"));
  std::optional<FileStamp> written = stamp_file(file);
  ASSERT_TRUE(written);
  EXPECT_EQ(stamp_file(file), written) << "looking changes nothing";
  std::filesystem::create_symlink(file, dir / "link");
  EXPECT_EQ(stamp_file(dir / "link"), written) << "a link names its target";
  EXPECT_FALSE(stamp_file(dir / "missing"));

  struct Change {
    const char* what;
    void (*apply)(const std::filesystem::path&);
  };
  const Change changes[] = {
      {"replaced with the same bytes", [](const std::filesystem::path& p) { ASSERT_TRUE(atomic_write_file(p, "{\"a\":1}")); }},
      {"written in place, same size", [](const std::filesystem::path& p) { overwrite_in_place(p, "{\"a\":2}"); }},
      {"written in place and dated back",
       [](const std::filesystem::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat(p.c_str(), &before), 0);
         overwrite_in_place(p, "{\"a\":3}");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const Change& change : changes) {
    // Past the coarse clock the kernel dates changes with.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::optional<FileStamp> before = stamp_file(file);
    change.apply(file);
    EXPECT_NE(stamp_file(file), before) << change.what;
  }
}

}  // namespace
}  // namespace qm::platform
