/*
 * Runs the naming checks in a thread of their own, so the renaming leaves the thread that runs the
 * tests alone.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::platform {
namespace {

TEST(ThreadName, NamesAreCutToWhatLinuxKeepsAndAScopeLendsItsNameToTheThreadsItStarts) {
  std::thread([] {
    const std::string own = this_thread_name();
    struct Case {
      std::string_view name;
      std::string kept;
    };
    const Case cases[] = {
        {"qm-io", "qm-io"},
        {"qm-speed-window", "qm-speed-window"},  // 15 bytes, the most kept
        {"qm-speed-windows", "qm-speed-window"},
        {"", ""},
    };
    for (const Case& c : cases) {
      name_this_thread(c.name);
      EXPECT_EQ(this_thread_name(), c.kept) << c.name;
    }
    // Puts the starting name back, so that the scope below has a known name to restore.
    name_this_thread(own);
    std::string inherited;
    {
      ThreadNameScope scope("qm-pool");
      EXPECT_EQ(this_thread_name(), "qm-pool");
      // Started while the scope lives, which gives it the name; join() makes the write to
      // inherited visible before it is read.
      std::thread([&inherited] { inherited = this_thread_name(); }).join();
    }
    EXPECT_EQ(inherited, "qm-pool");
    EXPECT_EQ(this_thread_name(), own) << "the scope gives the name back";
  }).join();
}

}  // namespace
}  // namespace qm::platform
