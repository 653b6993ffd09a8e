// Unpacking release archives: what the system's tar makes (long names of
// both kinds, folders, modes) unpacks as it should; every member that is no
// regular file or folder, every path that leaves the folder, and every
// archive over the limits is refused whole.

#include "updates/release_archive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// One member to be written by tar_of. Its constructor is not explicit, so the brace lists in the
// tables below build it, and a name with a type alone gives an empty member. The type is the raw
// header byte, and the size is never given apart from the data, so the two agree.
struct Member {
  Member(std::string member_name, char member_type = '0', std::string member_data = {}, std::string link_target = {},
         unsigned member_mode = 0644)
      : name(std::move(member_name)),
        type(member_type),
        data(std::move(member_data)),
        link(std::move(link_target)),
        mode(member_mode) {}
  std::string name;
  char type;
  std::string data;
  std::string link;
  unsigned mode;
};

// Writes width - 1 digits with leading zeros, and snprintf's NUL takes the last byte: 0644 in a
// field of 8 becomes "0000644" and NUL. A value with more digits would lose its last ones.
void octal_field(std::string& block, std::size_t offset, std::size_t width, unsigned long long value) {
  std::snprintf(block.data() + offset, width, "%0*llo", static_cast<int>(width - 1), value);
}

// A ustar archive of `members`, written here so that any kind of member can
// be made without privileges.
std::string tar_of(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    std::string block(512, '\0');
    // Each replacement is as long as what it replaces, so the block stays at 512 bytes. A name
    // over 100 bytes is cut, since no prefix is written here.
    block.replace(0, std::min<std::size_t>(m.name.size(), 100), m.name.substr(0, 100));
    octal_field(block, 100, 8, m.mode);
    octal_field(block, 108, 8, 0);
    octal_field(block, 116, 8, 0);
    octal_field(block, 124, 12, m.data.size());
    octal_field(block, 136, 12, 1'700'000'000);
    block[156] = m.type;
    block.replace(157, std::min<std::size_t>(m.link.size(), 100), m.link.substr(0, 100));
    // The length is given so that the NUL is copied too: the reader compares all six bytes before
    // it looks at the prefix.
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    // The sum counts its own eight bytes as spaces, as checksum_holds does, so every other field
    // must be filled before this.
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    // Six digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. The NUL
    // lands on byte 154 and the space goes after it.
    std::snprintf(block.data() + 148, 8, "%06o", sum);
    block[155] = ' ';
    out += block;
    out += m.data;
    // Pads to a whole block: 10 bytes of data get 502 zeros. The outer modulo keeps data of 0 or
    // 512 bytes from getting a whole block more.
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end; the reader answers true at the first.
  out.append(1024, '\0');
  return out;
}

// `tar` compressed with the system's gzip into `path`.
void write_gzipped(const fs::path& path, const std::string& tar) {
  fs::path plain = path.string() + ".tar";
  test::write_file(plain, tar);
  std::string command = "gzip -c '" + plain.string() + "' > '" + path.string() + "'";
  // A failed assertion leaves this helper but not the test that called it.
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::remove(plain);
}

// Everything under `root` that is neither a regular file nor a folder.
std::vector<std::string> odd_entries(const fs::path& root) {
  std::vector<std::string> odd;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The entry's own type is asked for; following a link to a regular file would hide the link.
    fs::file_status st = it->symlink_status();
    if (!fs::is_regular_file(st) && !fs::is_directory(st)) odd.push_back(it->path().string());
  }
  return odd;
}

// Comes first in the hand-made archives, as the hard link's target and the name that is repeated.
// Its 10 bytes fill one header and one data block, 1024 bytes together.
const Member kClient{"quenmoor", '0', "#!/bin/sh\n", "", 0755};

TEST(ReleaseArchiveTest, WhatTarMakesUnpacksWithItsFoldersModesAndLongNames) {
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    test::TempDir dir;
    fs::path release = dir.path() / "release";
    std::string deep = "lib/" + std::string(120, 'n') + "/module.so";
    // ustar splits a path at a slash, with at most 100 bytes after it, so the folder of 120 bytes,
    // a member itself, would not fit. This path has 158 bytes with parts of 90 and 63, so it fits
    // but still needs the prefix.
    if (std::string(format) == "ustar") deep = "lib/" + std::string(90, 'n') + "/" + std::string(60, 'm') + ".so";
    fs::create_directories(release / fs::path(deep).parent_path());
    // With no file inside, this folder can come only from its own member.
    fs::create_directories(release / "empty");
    test::write_file(release / "quenmoor", "#!/bin/sh\necho hi\n");
    ::chmod((release / "quenmoor").c_str(), 0750);
    test::write_file(release / deep, "module");
    ::chmod((release / deep).c_str(), 0600);
    fs::path archive = dir.path() / "release.tar.gz";
    // Archiving "." gives names that start with "./", and the folder itself as a member whose path
    // comes out empty.
    std::string command = std::string("tar --format=") + format + " -C '" + release.string() + "' -czf '" +
                          archive.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);

    fs::path into = dir.path() / "into";
    Status unpacked = unpack_release_archive(archive, into);
    ASSERT_TRUE(unpacked) << unpacked.error().describe();
    EXPECT_EQ(test::read_file(into / "quenmoor"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(fs::status(into / "quenmoor").permissions(), fs::perms(0755)) << "executable for everyone, as installed";
    EXPECT_EQ(test::read_file(into / deep), "module");
    // Of the archived mode only the execute bits count: 0600 has none and becomes 0644, while 0750
    // above becomes 0755.
    EXPECT_EQ(fs::status(into / deep).permissions(), fs::perms(0644));
    EXPECT_TRUE(fs::is_directory(into / "empty"));
  }
}

TEST(ReleaseArchiveTest, OnlyRegularFilesAndFoldersInsideTheFolderAreTaken) {
  struct Case {
    const char* name;
    Member member;
    const char* error;
    const char* must_not_exist;  // relative to the test's folder; null: none
  };
  // The sparse type ends in the reader's default branch. The repeated name has an accepted type
  // and fails when its file is created with O_EXCL, hence the other key.
  const Case cases[] = {
      {"a character device", {"null", '3'}, "native.updateMemberRefused", nullptr},
      {"a block device", {"sda", '4'}, "native.updateMemberRefused", nullptr},
      {"a FIFO", {"pipe", '6'}, "native.updateMemberRefused", nullptr},
      {"a link out", {"passwd", '2', "", "/etc/passwd"}, "native.updateMemberRefused", nullptr},
      {"a relative link out", {"up", '2', "", "../../outside"}, "native.updateMemberRefused", nullptr},
      {"a hard link", {"again", '1', "", "quenmoor"}, "native.updateMemberRefused", nullptr},
      {"an absolute path", {"/tmp/quenmoor-release-test-x", '0', "x"}, "native.updateMemberRefused", "into/tmp"},
      {"a path up", {"../escaped", '0', "x"}, "native.updateMemberRefused", "escaped"},
      {"a path up inside", {"lib/../../escaped", '0', "x"}, "native.updateMemberRefused", "escaped"},
      {"a sparse file", {"sparse", 'S', "x"}, "native.updateMemberRefused", nullptr},
      {"a member named twice", {"quenmoor", '0', "#!/bin/sh\n"}, "native.updatePackageInvalid", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path archive = dir.path() / "release.tar.gz";
    // The client is unpacked before the bad member is met, so a failure here may leave its file
    // behind.
    write_gzipped(archive, tar_of({kClient, c.member}));
    fs::path into = dir.path() / "into";
    Status unpacked = unpack_release_archive(archive, into);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().key, c.error) << unpacked.error().describe();
    if (std::string(c.error) == "native.updateMemberRefused") {
      EXPECT_FALSE(unpacked.error().values.empty()) << "the page names the member";
    }
    // The whole test folder is searched, not just `into`, to catch an entry made beside it.
    EXPECT_EQ(odd_entries(dir.path()), std::vector<std::string>{});
    if (c.must_not_exist) {
      EXPECT_FALSE(fs::exists(dir.path() / c.must_not_exist));
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/quenmoor-release-test-x"));
}

TEST(ReleaseArchiveTest, LimitsAndDamage) {
  const UnpackLimits small{.bytes = 1024 * 1024, .members = 8};
  std::vector<Member> many{kClient};
  // With the client these are nine headers, one over the limit of eight.
  for (int i = 0; i < 8; ++i) many.push_back({"file" + std::to_string(i), '0', "x"});
  struct Case {
    const char* name;
    std::string gzipped_tar;  // empty: `raw` as the archive
    std::string raw;
    const char* error;
  };
  std::string broken = tar_of({kClient});
  broken[0] = 'Q';  // the checksum no longer holds
  // Text that is not gzip yields no tar bytes, which alone would pass as an end without a marker;
  // gzip's exit status makes it an error. The cut at 1024 + 100 keeps the client whole and ends
  // inside the next header.
  const Case cases[] = {
      // Megabytes of zeros compress to a few kilobytes.
      {"more bytes than allowed", tar_of({kClient, {"zeros", '0', std::string(2 * 1024 * 1024, '\0')}}), "",
       "native.updateUnpackTooLarge"},
      {"more members than allowed", tar_of(many), "", "native.updateUnpackTooLarge"},
      {"a damaged header", broken, "", "native.updatePackageInvalid"},
      {"not gzip", "", "plain text, no archive", "native.updatePackageInvalid"},
      {"cut short", tar_of({kClient, {"big", '0', std::string(4096, 'b')}}).substr(0, 1024 + 100), "",
       "native.updatePackageInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path archive = dir.path() / "release.tar.gz";
    if (c.gzipped_tar.empty()) {
      test::write_file(archive, c.raw);
    } else {
      write_gzipped(archive, c.gzipped_tar);
    }
    fs::path into = dir.path() / "into";
    Status unpacked = unpack_release_archive(archive, into, small);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().key, c.error) << unpacked.error().describe();
    std::uintmax_t written = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(into, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) written += it->file_size();
    }
    // A member's declared size is checked before its file is created, so even a refused archive
    // leaves no more than the limit on disk.
    EXPECT_LE(written, small.bytes);
  }
}

}  // namespace
}  // namespace qm::desktop
