/*
 * Checks the start-up defaults and the platform readers they draw on. The alias and configuration
 * tests pass in literal facts, so they do not depend on the computer they run on. The Downloads
 * parser is given file contents as strings, and the battery check is pointed at a temporary
 * directory.
 */
#include "lan_service/service_defaults.h"

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/paths.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

TEST(ServiceDefaults, AliasFromTheHostName) {
  EXPECT_EQ(default_alias("studio.local"), "studio");
  // One suffix is removed, not every one, and the match is case sensitive.
  EXPECT_EQ(default_alias("studio.local.local"), "studio.local");
  EXPECT_EQ(default_alias("studio.LOCAL"), "studio.LOCAL");
  EXPECT_EQ(default_alias("  desk  "), "desk");
  // Removing the suffix leaves a single space, which trims to nothing and brings in the fallback
  // name.
  EXPECT_EQ(default_alias(" .local"), "Quenmoor");
  EXPECT_EQ(default_alias(""), "Quenmoor");
}

TEST(ServiceDefaults, ConfigurationFromMachineFacts) {
  LanServiceConfig laptop = default_lan_config("/cfg/lan", MachineFacts{"box", std::filesystem::path("/home/u/Dl"), true, "/home/u"});
  EXPECT_EQ(laptop.alias, "box");
  EXPECT_EQ(laptop.data_dir, "/cfg/lan");
  EXPECT_EQ(laptop.receive_dir, "/home/u/Dl");
  EXPECT_EQ(laptop.port, 53317);
  EXPECT_EQ(laptop.max_concurrent, 2u);
  EXPECT_TRUE(laptop.discoverable);
  EXPECT_TRUE(laptop.accept_incoming);
  EXPECT_FALSE(laptop.auto_accept);
  EXPECT_EQ(laptop.protocol, PeerProtocol::kHttps);
  EXPECT_EQ(laptop.device_type, DeviceType::kLaptop);
  // The opposite facts: no Downloads folder and no battery, so both fallbacks are taken.
  LanServiceConfig desktop = default_lan_config("/cfg/lan", MachineFacts{"box", std::nullopt, false, "/home/u"});
  // Never the store's folder: a folder of its own in the home.
  EXPECT_EQ(desktop.receive_dir, "/home/u/Quenmoor Received");
  EXPECT_EQ(desktop.private_dirs, std::vector<std::filesystem::path>{"/cfg/lan"});
  EXPECT_EQ(desktop.device_type, DeviceType::kDesktop);
}

TEST(ServiceDefaults, DownloadsFromTheUserDirsFile) {
  const std::filesystem::path home = "/home/u";
  EXPECT_EQ(platform::download_dir_from_user_dirs("# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home),
            std::optional<std::filesystem::path>("/home/u/Fetched"));
  // An absolute path is taken as it stands, and the last line needs no line break.
  EXPECT_EQ(platform::download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"/data/dl\"", home),
            std::optional<std::filesystem::path>("/data/dl"));
  // A value that is neither absolute nor under $HOME counts as no setting, as does a file that
  // names only other folders.
  EXPECT_EQ(platform::download_dir_from_user_dirs("XDG_DOWNLOAD_DIR=\"relative\"", home), std::nullopt);
  EXPECT_EQ(platform::download_dir_from_user_dirs("XDG_MUSIC_DIR=\"$HOME/M\"", home), std::nullopt);
}

TEST(ServiceDefaults, BatteryFromPowerSupplies) {
  test::TempDir sys;
  // A missing directory means no battery, not a failure.
  EXPECT_FALSE(platform::has_system_battery(sys / "missing"));
  std::filesystem::create_directories(sys / "AC");
  test::write_file(sys / "AC" / "type", "Mains\n");
  // A supply of another type is not enough; the result changes only once an entry whose type reads
  // Battery is added beside it.
  EXPECT_FALSE(platform::has_system_battery(sys.path()));
  std::filesystem::create_directories(sys / "BAT0");
  test::write_file(sys / "BAT0" / "type", "Battery\n");
  EXPECT_TRUE(platform::has_system_battery(sys.path()));
}

}  // namespace
}  // namespace qm::lan
