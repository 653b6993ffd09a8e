// The network settings commands: a save is refused or applied against the
// record's state, releases the guard first, and never waits for the lock.

#include "connection/network_settings_commands.h"

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "host/invoke.h"
#include "host/state_store.h"
#include "testing/connection_fixture.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

using test::HeldLock;
using test::Listener;

// Every test gets its own folder, record and guard stub. Saves go straight to
// save_network_settings_body, so a test picks the file and decides how the guard's release ends.
struct SaveFixture : ::testing::Test {
  test::TempDir dir;
  fs::path file = dir / "data" / "network-settings.json";
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  int releases = 0;
  Status release_result;
  // The stub reads release_result when it is called, not when it is made, so a test can change the
  // outcome between two saves. A default Status counts as success.
  TunGuardRelease release = [this](ConnectionRecord&) {
    ++releases;
    return release_result;
  };

  // A save refuses a port that something else is listening on, so a fixed number here would make
  // the tests depend on the machine they run on.
  NetworkSettings free_port_settings() {
    NetworkSettings s;
    s.proxy_port = test::free_port();
    return s;
  }
  // Leaves out the new revision, which tests read from the record instead. With no basis given, a
  // save passes the revision check whatever the current revision is.
  Result<NetworkSettings> save(const NetworkSettings& s, std::optional<std::uint64_t> basis = std::nullopt) {
    Result<SavedNetworkSettings> saved = save_network_settings_body(*record, s, file, release, basis);
    if (!saved) return fail(saved.error());
    return saved->settings;
  }
};

TEST_F(SaveFixture, StoresAndAppliesWithTheIpv6ChoiceMade) {
  NetworkSettings wanted = free_port_settings();
  wanted.tun.ipv6 = true;
  // Starts as false, so the true expected below can only have been set by the save itself.
  wanted.tun.ipv6_chosen = false;
  Result<NetworkSettings> saved = save(wanted);
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_TRUE(saved->tun.ipv6_chosen);
  EXPECT_TRUE(saved->tun.ipv6);
  // The record, the file and the answer must all hold the same settings. Each lock() here lasts
  // for its own statement; one kept in a variable would make a later save answer busy.
  EXPECT_EQ(record->lock()->network, *saved);
  EXPECT_EQ(read_network_settings(file).value(), *saved);
  // 0600 lets the file's owner read and write it and gives nobody else access.
  EXPECT_EQ(test::mode_of(file), 0600u);
  std::vector<std::string> lines = record->lock()->logs->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(R"({"key":"log.networkSettingsSaved","values":{"address":"127.0.0.1","port":)" +
                                     std::to_string(wanted.proxy_port) + "}}"));
}

TEST_F(SaveFixture, RefusalsLeaveFileAndMemoryAsTheyWere) {
  // Keeps its port in use until the test ends, so the "port taken" case meets a real listener.
  Listener busy;
  NetworkSettings taken;
  taken.proxy_port = busy.port();
  struct Case {
    const char* name;
    ConnectionState state;
    NetworkSettings settings;
    std::string expected;
    std::optional<std::uint64_t> basis = std::nullopt;
  };
  NetworkSettings low;
  low.proxy_port = 1023;
  NetworkSettings bad_mtu = free_port_settings();
  bad_mtu.tun.mtu = 100;
  // Each case has one reason to be refused. The last one brings basis 3 while the record's
  // revision is still 0, so its form counts as filled in on other settings.
  const Case cases[] = {
      {"connected", ConnectionState::kConnected, free_port_settings(), "native.disconnectToChangeNetwork"},
      {"reconnecting", ConnectionState::kReconnecting, free_port_settings(), "native.disconnectToChangeNetwork"},
      {"port taken", ConnectionState::kIdle, taken,
       R"({"key":"native.proxyPortUnavailable","values":{"port":)" + std::to_string(busy.port()) + "}}"},
      {"low port", ConnectionState::kIdle, low, "settings.portInvalid"},
      {"bad mtu", ConnectionState::kFailed, bad_mtu, "settings.tunMtuInvalid"},
      {"a form filled before another page saved", ConnectionState::kIdle, free_port_settings(), "native.stateChanged", 3},
  };
  // The cases share one record and one file path, so anything a refused save left behind would
  // also show in the cases after it.
  for (const Case& c : cases) {
    record->lock()->state = c.state;
    Result<NetworkSettings> saved = save(c.settings, c.basis);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().text(), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(record->lock()->network, NetworkSettings{}) << c.name;
  }
  // Six refusals have left the revision at 0, so basis 0 is accepted here and the save moves it to
  // 1. The same basis is then out of date for the second save.
  record->lock()->state = ConnectionState::kFailed;
  EXPECT_TRUE(save(free_port_settings(), 0)) << "a failed connection may change its settings";
  EXPECT_EQ(record->lock()->revisions->current(host::StateDocument::kNetwork), 1u) << "only the save counts";
  EXPECT_EQ(save(free_port_settings(), 0).error().key, "native.stateChanged") << "its page is behind now";
}

TEST_F(SaveFixture, AnUnusableStoredFileIsKeptWholeBeforeTheFirstSave) {
  const std::string damaged = R"({"proxyPort":70000,"allowLan":false})";
  const std::string foreign = R"({"proxyPort":3000,"allowLan":true,"tun":{"stack":"future"}})";
  // Four ways to be unusable: a port above 65535, a stack value the client does not know, a byte
  // order mark before the JSON, and 2 MiB that are not JSON at all.
  for (const std::string& stored : {damaged, foreign, std::string("\xEF\xBB\xBF{}"), std::string(2 * 1024 * 1024, 'x')}) {
    // Each round starts with an empty folder. Otherwise the copy kept in the round before would
    // still hold the ".kept" name and this round's copy would need another.
    fs::remove_all(dir / "data");
    fs::create_directories(dir / "data");
    ASSERT_TRUE(atomic_write_file(file, stored));
    NetworkSettings wanted = free_port_settings();
    Result<NetworkSettings> saved = save(wanted);
    ASSERT_TRUE(saved) << saved.error().describe();
    fs::path kept = fs::path(file.string() + ".kept");
    EXPECT_EQ(test::read_file(kept), stored) << "the unusable file is kept byte for byte";
    EXPECT_EQ(read_network_settings(file).value(), *saved);
    std::vector<std::string> lines = record->lock()->logs->lines();
    // The save logs the kept copy first and the saved settings second, so the line about the copy
    // is the last but one. The record's log grows from round to round, hence the count from the
    // end.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(R"({"key":"log.networkSettingsKept","values":{"path":{"literal":")" +
                                                  kept.string() + R"("}}})"))
        << lines[lines.size() - 2];
    // The file is the client's own now: the next save keeps nothing more.
    ASSERT_TRUE(save(free_port_settings()));
    // ".kept" is taken by now, so a second copy would have gone to ".kept-2".
    EXPECT_FALSE(fs::exists(file.string() + ".kept-2"));
    EXPECT_EQ(test::read_file(kept), stored);
  }
}

TEST_F(SaveFixture, AnUnusableFileThatCannotBeKeptIsNotWrittenOver) {
  fs::create_directories(dir / "data");
  ASSERT_TRUE(atomic_write_file(file, "not settings"));
  // Every name a whole copy may take is held by another file.
  ASSERT_TRUE(atomic_write_file(file.string() + ".kept", "someone else's"));
  // The numbers start at 2, so together with the plain ".kept" ten names are taken.
  for (int n = 2; n <= 10; ++n) ASSERT_TRUE(atomic_write_file(fmt::format("{}.kept-{}", file.string(), n), "taken"));
  Result<NetworkSettings> saved = save(free_port_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(),
            R"({"key":"native.networkSettingsNotKept","values":{"path":{"literal":")" + file.string() + R"("}}})");
  EXPECT_EQ(test::read_file(file), "not settings");
  // Keeping the copy comes before both the write and the change in memory, so a failure there
  // leaves the two in step.
  EXPECT_EQ(record->lock()->network, NetworkSettings{});
  // A folder where the file should be is refused the same way.
  fs::remove(file);
  // Creating "inside" below the file's path turns that path itself into a folder.
  fs::create_directories(file / "inside");
  saved = save(free_port_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().key, "native.networkSettingsNotKept");
  EXPECT_TRUE(fs::exists(file / "inside"));
}

TEST_F(SaveFixture, AConnectHoldingTheLockGetsBusyAtOnce) {
  // The lock stays held while this object lives. The save only tries the lock, so it answers at
  // once; a save that waited would not get past this point.
  HeldLock held(*record);
  Result<NetworkSettings> saved = save(free_port_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "native.connectionBusy");
}

TEST_F(SaveFixture, TurningTheKillSwitchOffReleasesTheGuardBeforeAnythingIsWritten) {
  NetworkSettings on = free_port_settings();
  on.tun.kill_switch = true;
  // The record starts with the kill switch off, so this save goes from off to on and the release
  // is not called.
  ASSERT_TRUE(save(on));
  EXPECT_EQ(releases, 0) << "turning it on leaves the guard alone";
  std::string stored = test::read_file(file);

  NetworkSettings off = on;
  off.tun.kill_switch = false;
  // A second changed value shows that a save is refused or applied as a whole, not just in its
  // kill switch.
  off.tun.mtu = 1400;
  release_result = fail(keys::kTunServiceNotRunning);
  Result<NetworkSettings> refused = save(off);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "native.tunServiceNotRunning");
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(test::read_file(file), stored);
  // Because the record still says on, the retry below is again a change from on to off and calls
  // the release a second time.
  EXPECT_TRUE(record->lock()->network.tun.kill_switch);

  release_result = {};
  ASSERT_TRUE(save(off));
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(record->lock()->network.tun.kill_switch);
  EXPECT_EQ(read_network_settings(file)->tun.mtu, 1400u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

using ::qm::test::ScopedDataDir;

TEST(NetworkSettingsCommands, SaveThenLoadThroughTheArgumentObject) {
  test::TempDir dir;
  // The command works out the file's folder itself, so the data folder is pointed at the temporary
  // one for as long as this object lives.
  ScopedDataDir scoped(dir.path());
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();
  auto state = std::make_shared<host::StateStore>();
  state->manage<ConnectionRecordLock>(record);

  host::Invoke malformed = test::command_call(state, "save_network_settings", {{"settings", {{"proxyPort", 2080}}}});
  Result<Json> refused = save_network_settings(malformed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"({"key":"native.argumentMissing","values":{"name":{"literal":"settings.allowLan"}}})");
  EXPECT_NE(refused.error().detail.find("struct NetworkSettings"), std::string::npos) << "the log keeps the reader's words";
  // 65536 is one more than a 16-bit port can hold, so the argument reader turns it down before the
  // save looks at the record.
  host::Invoke too_high =
      test::command_call(state, "save_network_settings", {{"settings", {{"proxyPort", 65536}, {"allowLan", false}}}});
  EXPECT_EQ(save_network_settings(too_high).error().text(),
            R"({"key":"native.argumentInvalid","values":{"expected":"{\"key\":\"native.argumentKindWholeNumber\",)"
            R"(\"values\":{\"max\":65535,\"min\":0}}","name":{"literal":"settings.proxyPort"}}})");

  std::uint16_t port = test::free_port();
  // The settings may also come as an array, read by position: the port, then allowLan. The tun
  // part is left out here and still appears in the answer.
  host::Invoke save = test::command_call(state, "save_network_settings", {{"settings", Json::array({port, true})}});
  Result<OrderedJson> saved = save_network_settings(save);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ((*saved)["proxyPort"], port);
  EXPECT_EQ((*saved)["tun"]["ipv6Chosen"], true);
  // The answer keeps the record's member order, as the stored file does.
  EXPECT_EQ(dump_json(*saved).rfind(fmt::format(R"({{"proxyPort":{},"allowLan":true,"tun":{{"stack":)", port), 0), 0u)
      << dump_json(*saved);
  EXPECT_TRUE(std::filesystem::exists(dir / "network-settings.json"));

  EXPECT_EQ(network_settings_json(record->lock()->network), *saved);
}

}  // namespace
}  // namespace qm
