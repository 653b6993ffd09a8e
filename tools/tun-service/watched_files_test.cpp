#include "watched_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "child_process.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm::standin {
namespace {

void write_in_place(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// What the service sees of a change between two requests: the file read
// again (and its new bytes) after anything was written, created, moved or
// removed in a watched folder, and the kept value while nothing was.
TEST(StandinWatchedFiles, ReadAgainOnlyAfterAChangeInAWatchedFolder) {
  tools::TempDir dir;
  std::filesystem::create_directories(dir / "state");
  std::filesystem::create_directories(dir / "other");
  const std::filesystem::path key = dir / "state" / "key.json";
  const std::filesystem::path behaviour = dir / "behaviour.json";
  write_in_place(key, "k0");
  write_in_place(behaviour, "b0");
  // The service's log, held open for appends the whole time.
  const std::filesystem::path log = dir / "state" / "service.log";
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);

  struct Case {
    const char* name;
    std::function<void()> change;
    bool read_again;
    std::string key_text;
  };
  const Case cases[] = {
      {"nothing happened", [] {}, false, "k0"},
      {"the log was appended to", [&] { ASSERT_EQ(::write(log_fd, "line\n", 5), 5); }, false, "k0"},
      {"the key was replaced (written beside and renamed)",
       [&] { ASSERT_TRUE(atomic_write_file(key, "k1")); }, true, "k1"},
      {"the key was rewritten in place", [&] { write_in_place(key, "k2"); }, true, "k2"},
      {"the behaviour file was replaced", [&] { ASSERT_TRUE(atomic_write_file(behaviour, "b1")); }, true, "k2"},
      {"another file appeared beside the key", [&] { write_in_place(dir / "state" / "new", "x"); }, true, "k2"},
      {"the key was removed and written again",
       [&] {
         std::filesystem::remove(key);
         write_in_place(key, "k3");
       },
       true, "k3"},
      {"a folder nobody watches changed", [&] { write_in_place(dir / "other" / "f", "x"); }, false, "k3"},
  };

  FolderWatch watch({dir / "state", dir.path()});
  CachedFile<std::string> cached;
  int reads = 0;
  auto load = [&]() -> Result<std::string> {
    ++reads;
    return platform::read_regular_file_or_fail(key, 4096);
  };
  ASSERT_EQ(*cached.get(watch.changed(), load).value(), "k0");
  for (const Case& c : cases) {
    c.change();
    int before = reads;
    Result<std::shared_ptr<const std::string>> got = cached.get(watch.changed(), load);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(reads - before, c.read_again ? 1 : 0) << c.name;
    EXPECT_EQ(**got, c.key_text) << c.name;
  }
  ::close(log_fd);

  // A failed read is not kept: the next request tries again, change or not.
  std::filesystem::remove(key);
  EXPECT_FALSE(cached.get(watch.changed(), load));
  write_in_place(dir / "other" / "g", "x");
  int before = reads;
  EXPECT_FALSE(cached.get(watch.changed(), load));
  EXPECT_EQ(reads - before, 1);

  // Once a watched folder itself goes, every ask reads again.
  std::filesystem::remove_all(dir / "state");
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
}

}  // namespace
}  // namespace qm::standin
