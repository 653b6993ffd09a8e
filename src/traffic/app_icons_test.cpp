/*
 * Checks the cutting of annotations on its own, then the whole icon lookup against a monitor
 * filled by hand. A recording icon source takes the desktop's place: its list of asked paths shows
 * whether a lookup got as far as asking, which a null answer alone cannot tell.
 */
#include "traffic/app_icons.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::traffic {
namespace {

// Answers a fixed PNG and remembers what it was asked.
class RecordingIcons final : public platform::AppIconSource {
 public:
  std::optional<std::string> icon_png(const std::filesystem::path& executable) override {
    asked.push_back(executable);
    return std::string("\x89PNG", 4);
  }
  std::vector<std::filesystem::path> asked;
};

TEST(AppIcons, TrailingAnnotationsWithoutSeparatorsAreCut) {
  EXPECT_EQ(strip_process_annotation("/usr/bin/app (deleted)"), "/usr/bin/app");
  EXPECT_EQ(strip_process_annotation("/usr/bin/app (2)"), "/usr/bin/app");
  EXPECT_EQ(strip_process_annotation("/usr/bin/app ()"), "/usr/bin/app");
  // This path does not end with ")", so the bracketed directory in its middle stays; the next two
  // do end with one, but hold a separator inside the brackets.
  EXPECT_EQ(strip_process_annotation("/opt/Tool (x86)/bin/tool"), "/opt/Tool (x86)/bin/tool");
  EXPECT_EQ(strip_process_annotation("/usr/bin/app (a/b)"), "/usr/bin/app (a/b)");
  EXPECT_EQ(strip_process_annotation("/usr/bin/app (a\\b)"), "/usr/bin/app (a\\b)");
  EXPECT_EQ(strip_process_annotation("/usr/bin/app(2)"), "/usr/bin/app(2)");
}

TEST(AppIcons, OnlyAPathTheMonitorHoldsIsEverLookedAt) {
  test::TempDir dir;
  test::write_file(dir / "prog", "x");
  std::string held = (dir / "prog").string() + " (deleted)";
  ConnectionsMonitor monitor;
  {
    // Scoped so that the lock is released before the lookups below, which need it themselves.
    auto m = monitor.data.lock();
    Connection closed;
    closed.metadata.process_path = held;
    m->closed.push_back(closed);
    m->active.emplace_back();  // a connection whose program the core did not know
  }
  RecordingIcons icons;
  EXPECT_EQ(*application_icon_blocking(monitor, icons, "/usr/bin/env"), Json(nullptr));
  EXPECT_EQ(*application_icon_blocking(monitor, icons, ""), Json(nullptr));
  EXPECT_TRUE(icons.asked.empty()) << "nothing is read for a path no connection reports";

  // The request carries the annotation because it must equal the held text; the cut path is the
  // one checked on disk and asked for.
  EXPECT_EQ(*application_icon_blocking(monitor, icons, held), Json::array({0x89, 'P', 'N', 'G'}))
      << "a closed connection still held is enough";
  EXPECT_EQ(icons.asked, std::vector<std::filesystem::path>{dir / "prog"});

  monitor.data.lock()->closed.front().metadata.process_path = (dir / "gone").string();
  EXPECT_EQ(*application_icon_blocking(monitor, icons, (dir / "gone").string()), Json(nullptr));
  EXPECT_EQ(icons.asked.size(), 1u) << "a file that is not there is not asked for";
}

}  // namespace
}  // namespace qm::traffic
