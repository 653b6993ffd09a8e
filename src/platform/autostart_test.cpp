// The start-at-login entry under a temporary XDG configuration folder.

#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

AutostartEntry entry(std::filesystem::path exe) {
  return {.id = "dev.velmora.client", .name = "Quenmoor", .executable = std::move(exe), .args = {"--minimized"}};
}

TEST(AutostartTest, EntryIsWrittenReadBackAndRemovedUnderXdgConfigHome) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  std::filesystem::path dir = autostart_dir();
  EXPECT_EQ(dir, config.path() / "autostart");

  auto autostart = make_xdg_autostart(entry("/opt/quenmoor/quenmoor"), dir);
  ASSERT_EQ(autostart->is_enabled().value(), false);
  ASSERT_TRUE(autostart->enable());
  std::filesystem::path file = dir / "dev.velmora.client.desktop";
  std::string text = test::read_file(file);
  EXPECT_NE(text.find("Exec=/opt/quenmoor/quenmoor --minimized\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_EQ(autostart->is_enabled().value(), true);
  // A second enable rewrites the same entry; nothing else is left beside it.
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(autostart->is_enabled().value(), false);
  EXPECT_TRUE(autostart->disable()) << "removing a missing entry succeeds";
}

// The switch shows what the desktop would do at login: an entry it would
// not load or would not start reads as off.
TEST(AutostartTest, AnEntryTheDesktopWouldNotStartReadsAsDisabled) {
  test::TempDir config;
  std::filesystem::path dir = config.path() / "autostart";
  auto autostart = make_xdg_autostart(entry("/usr/bin/quenmoor"), dir);
  std::filesystem::create_directories(dir);
  struct Case {
    std::string text;
    bool enabled;
  };
  const std::string head = "[Desktop Entry]\nType=Application\n";
  const Case cases[] = {
      {head + "Exec=/usr/bin/quenmoor --minimized\nX-GNOME-Autostart-enabled=true\n", true},
      {head + "Exec=/usr/bin/quenmoor\nHidden=true\n", false},
      {head + "Exec=/usr/bin/quenmoor\nX-GNOME-Autostart-enabled=false\n", false},
      // What an earlier version wrote for a folder name that is not UTF-8:
      // the desktop finds no command in it.
      {head + "Exec=/opt/qu\xff" "enmoor/quenmoor --minimized\n", false},
      {"[Desktop Entry]\nType=Link\nExec=/usr/bin/quenmoor\n", false},
      {head + "Exec=\"/usr/bin/quenmoor --minimized\n", false},  // no closing quote
      {head, false},                                          // nothing to run
      {"Type=Application\nExec=/usr/bin/quenmoor\n", false},  // no group
  };
  for (const Case& c : cases) {
    test::write_file(dir / "dev.velmora.client.desktop", c.text);
    Result<bool> enabled = autostart->is_enabled();
    ASSERT_TRUE(enabled) << c.text;
    EXPECT_EQ(*enabled, c.enabled) << c.text;
  }
  std::filesystem::remove(dir / "dev.velmora.client.desktop");
  std::filesystem::create_directory(dir / "dev.velmora.client.desktop");
  Result<bool> unreadable = autostart->is_enabled();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().key, "native.autostartFailed");
}

// A client run from a folder whose name is not UTF-8 cannot be started by
// any desktop entry: switching it on is refused, with the path shown as
// text, and nothing is written.
TEST(AutostartTest, APathThatIsNotUtf8IsRefusedWithoutWritingAnEntry) {
  test::TempDir config;
  std::filesystem::path dir = config.path() / "autostart";
  auto autostart = make_xdg_autostart(entry("/opt/qu\xff" "enmoor/quenmoor"), dir);
  Status enabled = autostart->enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().key, "native.autostartPathNotText");
  EXPECT_EQ(enabled.error().text(),
            "{\"key\":\"native.autostartPathNotText\",\"values\":{\"path\":\"/opt/qu\xef\xbf\xbd" "enmoor/quenmoor\"}}")
      << "the path is shown, its bad byte replaced";
  EXPECT_FALSE(std::filesystem::exists(dir / "dev.velmora.client.desktop"));
  EXPECT_EQ(autostart->is_enabled().value(), false);
}

TEST(AutostartTest, ExecQuotesAndEscapesWhatTheFormatReserves) {
  struct Case {
    const char* exe;
    const char* exec;
  };
  const Case cases[] = {
      {"/home/a b/quenmoor", "Exec=\"/home/a b/quenmoor\" --minimized\n"},
      {"/opt/100%/quenmoor", "Exec=/opt/100%%/quenmoor --minimized\n"},
      {"/opt/$x/q", "Exec=\"/opt/\\\\$x/q\" --minimized\n"},
      {"/opt/a\\b/q", "Exec=\"/opt/a\\\\\\\\b/q\" --minimized\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = autostart_entry_text(entry(c.exe));
    ASSERT_TRUE(text) << c.exe;
    EXPECT_NE(text->find(c.exec), std::string::npos) << *text;
  }
  for (const char* bad : {"relative/quenmoor", "/opt/new\nline"}) {
    Result<std::string> text = autostart_entry_text(entry(bad));
    ASSERT_FALSE(text) << bad;
    EXPECT_EQ(text.error().key, "native.autostartFailed");
  }
}

TEST(AutostartTest, WithoutXdgConfigHomeTheHomeConfigFolderIsUsed) {
  test::TempDir home;
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv relative("XDG_CONFIG_HOME", "not/absolute");
  EXPECT_EQ(autostart_dir(), home.path() / ".config" / "autostart");
}

}  // namespace
}  // namespace qm::platform
