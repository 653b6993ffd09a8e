/*
 * Checks the smaps parser on a made-up text, then the parser and the page dropping together on a
 * real mapping of a temporary file. The fixture owns the file and its descriptor, each test stores
 * its own mapping in base_, and TearDown releases whatever was reached. resident_kib reads the
 * kernel's figures directly, so the effect of a drop is measured apart from the code that made it.
 * Pages have to be touched before they are dropped, or a resident size of zero would prove
 * nothing.
 */
#include "platform/mapped_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

// One mapping's entry in /proc/<pid>/smaps: its first line and the lines
// that matter here.
std::string entry(const std::string& header, const std::string& anonymous_kib) {
  // The count is passed as text so that a case can give one that is not a number.
  return header + "\nSize:                 48 kB\nRss:                  12 kB\nAnonymous:            " +
         anonymous_kib + " kB\nVmFlags: rd mr mw me sd\n";
}

TEST(CleanFileMappings, OnlyReadOnlyMappingsOfFilesNothingWroteToAreTaken) {
  // The backwards entry still counts as a header, so it closes the icudt72l.dat entry before it
  // and is itself left out. The entry without an "Anonymous:" line and the one with the count "x"
  // both stay unclean and are dropped when their entry ends.
  const std::string smaps =
      entry("55d0c0a00000-55d0c0a2c000 r--p 00000000 fd:01 1311 /usr/lib/libwebkit2gtk-4.1.so.0", "0") +
      entry("55d0c0a2c000-55d0c1b00000 r-xp 0002c000 fd:01 1311 /usr/lib/libwebkit2gtk-4.1.so.0", "0") +
      // Relocated by the loader, then sealed: its pages are no longer the file's.
      entry("55d0c1b00000-55d0c1b08000 r--p 010f0000 fd:01 1311 /usr/lib/libwebkit2gtk-4.1.so.0", "32") +
      entry("55d0c1b08000-55d0c1b10000 rw-p 010f8000 fd:01 1311 /usr/lib/libwebkit2gtk-4.1.so.0", "0") +
      entry("7f0000000000-7f0000001000 r--s 00000000 fd:01 2222 /var/cache/fontconfig/one.cache-9", "0") +
      entry("7f0000001000-7f0000002000 r--p 00000000 00:00 0 ", "0") +
      entry("7f0000002000-7f0000003000 rw-p 00000000 00:00 0                          [heap]", "0") +
      entry("7f0000003000-7f0000004000 r--p 00000000 00:00 0                          [vvar]", "0") +
      entry("7f0000004000-7f0000005000 r-xp 00000000 00:00 0                          [vdso]", "0") +
      entry("7f0000005000-7f0000006000 r--p 00000000 00:05 77 /memfd:buffer (deleted)", "0") +
      entry("7f0000006000-7f0000007000 r--p 00000000 fd:01 3333 /usr/share/icu/icudt72l.dat", "0") +
      entry("7f0000008000-7f0000007000 r--p 00000000 fd:01 4444 /backwards", "0") +
      entry("7f000000a000-7f000000b000 r--p 00000000 fd:01 5555 /usr/share/a name with spaces", "0") +
      // No "Anonymous:" line: nothing says it is clean.
      "7f000000b000-7f000000c000 r--p 00000000 fd:01 6666 /usr/share/unknown\nRss: 4 kB\n" +
      entry("7f000000c000-7f000000d000 r--p 00000000 fd:01 7777 /usr/share/bad-count", "x");
  // The two library parts touch at 55d0c0a2c000 but stay separate, as each header makes its own
  // mapping.
  std::vector<FileMapping> expected{
      {0x55d0c0a00000, 0x55d0c0a2c000, "/usr/lib/libwebkit2gtk-4.1.so.0"},
      {0x55d0c0a2c000, 0x55d0c1b00000, "/usr/lib/libwebkit2gtk-4.1.so.0"},
      {0x7f0000000000, 0x7f0000001000, "/var/cache/fontconfig/one.cache-9"},
      {0x7f0000006000, 0x7f0000007000, "/usr/share/icu/icudt72l.dat"},
      {0x7f000000a000, 0x7f000000b000, "/usr/share/a name with spaces"},
  };
  EXPECT_EQ(clean_file_mappings(smaps), expected);
}

// The resident size this process holds of the mapping starting at `start`,
// in KiB, from /proc/self/smaps (-1 when the mapping is not there).
long resident_kib(const void* start) {
  char prefix[32];
  // The line feed in front ties the address to the start of a line; the one added to the text
  // below lets the very first line match too.
  std::snprintf(prefix, sizeof prefix, "\n%lx-", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(start)));
  std::string smaps = "\n" + test::read_file("/proc/self/smaps");
  std::size_t at = smaps.find(prefix);
  if (at == std::string::npos) return -1;
  // A mapping's details follow its header, so the first "Rss:" after it is its own. stol skips the
  // padding and stops at " kB".
  std::size_t rss = smaps.find("\nRss:", at + 1);
  if (rss == std::string::npos) return -1;
  return std::stol(smaps.substr(rss + 5));
}

bool listed(const void* start) {
  for (const FileMapping& mapping : own_clean_file_mappings()) {
    if (mapping.start == reinterpret_cast<std::uintptr_t>(start)) return true;
  }
  return false;
}

class DropResidentPagesTest : public testing::Test {
 protected:
  static constexpr std::size_t kPages = 64;
  static constexpr std::size_t kSize = kPages * 4096;

  void SetUp() override {
    // The file gets its full size before it is mapped, because touching a page past the end of a
    // file raises SIGBUS.
    test::write_file(dir_ / "data", std::string(kSize, 'q'));
    fd_ = ::open((dir_ / "data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // mmap reports failure with MAP_FAILED rather than null, so that value also stands for "not
    // mapped yet".
    if (base_ != MAP_FAILED) ::munmap(base_, kSize);
    if (fd_ >= 0) ::close(fd_);
  }

  // The sum of one byte of every page, which touches them all.
  long touch() const {
    // volatile keeps the compiler from skipping reads or reusing earlier ones. With 'q' as 113, 64
    // pages sum to 7232.
    const volatile char* bytes = static_cast<const char*>(base_);
    long sum = 0;
    for (std::size_t i = 0; i < kSize; i += 4096) sum += bytes[i];
    return sum;
  }

  test::TempDir dir_;
  int fd_ = -1;
  void* base_ = MAP_FAILED;
};

TEST_F(DropResidentPagesTest, AFileMappingLetsGoOfItsPagesAndReadsThemBack) {
  base_ = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd_, 0);
  ASSERT_NE(base_, MAP_FAILED);
  ASSERT_EQ(touch(), static_cast<long>(kPages) * 'q');
  ASSERT_EQ(resident_kib(base_), static_cast<long>(kSize / 1024));

  std::vector<FileMapping> ours;
  // Picks out this one mapping, so that the drop below leaves the pages of the process's libraries
  // alone.
  for (FileMapping& mapping : own_clean_file_mappings()) {
    if (mapping.start == reinterpret_cast<std::uintptr_t>(base_)) ours.push_back(mapping);
  }
  ASSERT_EQ(ours.size(), 1u) << "the mapping is listed";
  EXPECT_EQ(ours.front().path, (dir_ / "data").string());
  EXPECT_EQ(ours.front().end - ours.front().start, kSize);

  EXPECT_EQ(drop_resident_pages(ours), 0u);
  // Measured before the next touch, which would bring all 256 KiB back.
  EXPECT_EQ(resident_kib(base_), 0) << "nothing of it stays resident";
  EXPECT_EQ(touch(), static_cast<long>(kPages) * 'q') << "its contents come back when read";
}

TEST_F(DropResidentPagesTest, AMappingTheProcessWroteToIsNotListed) {
  // As a loader treats a library's data: written (relocated), then sealed.
  base_ = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
  ASSERT_NE(base_, MAP_FAILED);
  // The write gives the process its own copy of the first page and leaves the file unchanged.
  // After mprotect the mapping looks read-only, so only its "Anonymous:" count keeps it off the
  // list.
  static_cast<char*>(base_)[0] = 'z';
  ASSERT_EQ(::mprotect(base_, kSize, PROT_READ), 0);
  EXPECT_FALSE(listed(base_)) << "dropping its pages would lose the change";
  EXPECT_EQ(static_cast<const char*>(base_)[0], 'z');
}

}  // namespace
}  // namespace qm::platform
