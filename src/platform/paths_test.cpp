#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Without a usable XDG_RUNTIME_DIR the folder lies in the user's own cache
// folder, never at a fixed name in /tmp that another user could make first.
TEST(RuntimeDirTest, FallsBackToTheUsersOwnCacheFolder) {
  test::TempDir dir;
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  struct Case {
    const char* runtime;
    fs::path expected;
  };
  const Case cases[] = {
      {"", dir.path() / "cache" / "app.id" / "runtime"},
      {"relative/run", dir.path() / "cache" / "app.id" / "runtime"},
      {"/run/user/4242", fs::path("/run/user/4242") / "app.id"},
  };
  for (const Case& c : cases) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(runtime_dir("app.id"), c.expected) << c.runtime;
    EXPECT_EQ(resolve_app_dirs("app.id").runtime, c.expected) << c.runtime;
  }
}

// A folder that is not this user's private one is refused, and the error
// says which folder and why; one of ours with a loose mode is tightened.
TEST(RuntimeDirTest, APlantedFolderIsRefusedByNameAndReason) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  Status linked = ensure_private_dir(dir.path() / "linked");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().detail.find((dir.path() / "linked").string()), std::string::npos) << linked.error().detail;
  EXPECT_NE(linked.error().detail.find("symbolic link"), std::string::npos) << linked.error().detail;

  fs::create_directories(dir.path() / "loose");
  fs::permissions(dir.path() / "loose", fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(dir.path() / "loose"));
  EXPECT_EQ(test::mode_of(dir.path() / "loose"), 0700u);

  // Another user's folder: only root can make one to try with.
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  fs::path foreign = dir.path() / "foreign";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  Status refused = ensure_private_dir(foreign);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().detail.find(foreign.string()), std::string::npos) << refused.error().detail;
  EXPECT_NE(refused.error().detail.find("belongs to user 4242"), std::string::npos) << refused.error().detail;
}

}  // namespace
}  // namespace qm::platform
