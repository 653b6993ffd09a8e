// The sidecar locator: which of the two names wins, and the stand-in core
// found beside its own build.

#include "sidecar/sidecar_locator.h"

#include <gtest/gtest.h>

#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

// Each row lays out a directory and compares the result as text: the file name found, or the whole
// error.
TEST(LocateSidecar, PrefersThePlainNameAndSkipsDirectories) {
  struct Case {
    const char* name;
    bool plain_file;
    bool plain_dir;
    bool suffixed_file;
    const char* expected;  // file name found, or the error text
  };
  // Where plain_dir is set, a directory holds the plain name. The lookup must pass over it to the
  // suffixed file, and without one must report the name asked for, not the last candidate tried.
  const Case cases[] = {
      {"both files", true, false, true, "velmora-core"},
      {"suffixed only", false, false, true, "velmora-core-x86_64-unknown-linux-gnu"},
      {"directory in the way", false, true, true, "velmora-core-x86_64-unknown-linux-gnu"},
      {"nothing", false, true, false, R"({"key":"native.sidecarMissing","values":{"name":"velmora-core"}})"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so files of an earlier row cannot satisfy a later one.
    test::TempDir dir;
    if (c.plain_file) test::write_file(dir / "velmora-core", "x");
    if (c.plain_dir) std::filesystem::create_directory(dir / "velmora-core");
    if (c.suffixed_file) test::write_file(dir / "velmora-core-x86_64-unknown-linux-gnu", "x");
    Result<std::filesystem::path> found = locate_sidecar_in(dir.path(), kCoreSidecarName);
    std::string got = found ? found->filename().string() : found.error().text();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(LocateSidecar, FindsTheStandInBesideItsOwnBuild) {
  std::filesystem::path core = test::core_path();
  Result<std::filesystem::path> found = locate_sidecar_in(core.parent_path(), kCoreSidecarName);
  ASSERT_TRUE(found) << found.error().text();
  // Compares whole paths, so finding the suffixed name instead would fail.
  EXPECT_EQ(*found, core);
}

}  // namespace
}  // namespace qm
