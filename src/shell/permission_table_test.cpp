#include <pthread.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shell/app_context.h"
#include "shell/command_registry.h"

namespace qm {
namespace {

bool allowed(const host::PermissionTable& table, const std::string& key, const std::string& window) {
  return table.check(key, window).has_value();
}

TEST(PermissionTable, TheSpeedWindowMayOnlyReadTrafficAmongApplicationCommands) {
  auto table = build_permission_table();
  int application = 0, main_only = 0;
  for (const host::PermissionEntry& e : table->entries()) {
    std::string key(e.key);
    if (key.starts_with("plugin:")) continue;
    ++application;
    bool main = allowed(*table, key, "main"), speed = allowed(*table, key, "speed");
    if (key == "connection_traffic") {
      EXPECT_TRUE(main && speed);
    } else if (key == "detect_other_proxies") {
      EXPECT_FALSE(main || speed) << "granted to no window";
    } else {
      EXPECT_TRUE(main) << key;
      EXPECT_FALSE(speed) << key;
      ++main_only;
    }
  }
  // 90 of the first table, the subscriptions' activation and the
  // documents' revisions that every page reads, and the import's look at a
  // subscription's nodes before the core's check.
  EXPECT_EQ(application, 93);
  EXPECT_EQ(main_only, 91);
}

TEST(PermissionTable, WindowControlFollowsEachWindowsGrants) {
  auto table = build_permission_table();
  struct Case {
    const char* key;
    bool main, speed;
  };
  const Case cases[] = {
      {"plugin:window|show", true, false},
      {"plugin:window|close", true, false},
      {"plugin:window|set_size", true, false},
      {"plugin:window|set_min_size", true, false},
      {"plugin:window|set_always_on_top", false, true},
      {"plugin:window|start_dragging", true, true},
      {"plugin:window|is_visible", true, true},
      {"plugin:window|set_position", false, false},
      {"plugin:window|set_decorations", false, false},
      {"plugin:event|listen", true, true},
      {"plugin:event|emit", false, false},
      {"plugin:event|emit_to", false, false},
      {"plugin:fs|read_file", false, false},
      {"plugin:opener|open_url", false, false},
      {"plugin:updater|check", true, false},
      {"plugin:process|exit", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed(*table, c.key, "main"), c.main) << c.key;
    EXPECT_EQ(allowed(*table, c.key, "speed"), c.speed) << c.key;
  }
}

TEST(PermissionTable, KeysAreUniqueAndOrdered) {
  auto table = build_permission_table();
  std::set<std::string_view> seen;
  std::string_view previous;
  for (const host::PermissionEntry& e : table->entries()) {
    EXPECT_TRUE(seen.insert(e.key).second) << e.key;
    EXPECT_LT(previous, e.key);
    previous = e.key;
  }
}

// The context is built on whatever thread starts the client: it must fit a
// small stack (512 KiB, the smallest default thread stack of the desktops
// we run on), not ask for a thread of its own.
TEST(AppContext, BuildsOnASmallStack) {
  struct Job {
    std::shared_ptr<const host::CommandTable> commands = build_command_table();
    std::shared_ptr<const host::AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* own = static_cast<Job*>(arg);
        own->context = build_app_context(*own->commands);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(thread, nullptr);
  ASSERT_TRUE(job.context);
  EXPECT_TRUE(job.context->permissions);
  EXPECT_EQ(job.context->windows.size(), 1u);
}

}  // namespace
}  // namespace qm
