// The profile commands: save, mirror and clear against the record's state.

#include "connection/profile_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/invoke.h"
#include "host/state_store.h"
#include "testing/command_runner.h"
#include "testing/connection_fixture.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::HeldLock;

// Has the mixed inbound that validation asks for and one direct outbound without a tag, so no
// carrier group can be named and the commands answer null for it.
const char* kProfile = R"({"inbounds":[{"type":"mixed","listen_port":1}],"outbounds":[{"type":"direct"}]})";

// Gives each test its own record and a data directory below a temporary one. `data` and `file` are
// built from the members above them, so the order of declaration matters. The directory is left
// for store_profile to create, which lets a test check its mode.
struct ProfileFixture : ::testing::Test {
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / "config.json";
  std::shared_ptr<ConnectionRecordLock> record = make_connection_record();

  // Calls store_profile directly, without an Call or an announcement, and drops the revision so
  // that tests can assert on a plain Status.
  Status store(std::string_view text, ProfileStore kind, const ProfileOrigin& origin = {}) {
    Result<std::uint64_t> stored = store_profile(*record, data, text, kind, origin);
    if (!stored) return fail(stored.error());
    return {};
  }
  host::StateRevisions& revisions() { return *record->lock()->revisions; }
  // Takes the record's lock for this one read, so tests call it only where they do not hold the
  // lock themselves.
  std::string message() { return record->lock()->message.text(); }
};

TEST_F(ProfileFixture, SaveStoresTheCheckedTextPrivately) {
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave));
  // The file holds what validation returned, not the text passed in, so the expected value goes
  // through the same validator with default network settings.
  EXPECT_EQ(test::read_file(file), *validate_core_config_text(kProfile, NetworkSettings{}));
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::mode_of(data), 0700u);
  EXPECT_EQ(record->lock()->profile_path, file);
  EXPECT_EQ(message(), "native.subscriptionSaved");
  EXPECT_TRUE(record->lock()->logs->lines().back().ends_with("  log.profileSaved"));

  // The state is set by hand. Idle was covered by the first save, and kFailed is the other state
  // in which kSave is accepted.
  record->lock()->state = ConnectionState::kFailed;
  EXPECT_TRUE(store(kProfile, ProfileStore::kSave)) << "a failed connection may take a new profile";
}

TEST_F(ProfileFixture, WhileConnectedOnlyTheMirrorWrites) {
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave));
  std::string before = test::read_file(file);
  {
    // The inner scope releases the lock before the next store. Held any longer, it would make
    // try_lock fail and the answer would be "native.connectionBusy" instead of the refusal under
    // test.
    LockedConnectionRecord c = record->lock();
    c->state = ConnectionState::kConnected;
    // A message of its own shows that the mirror leaves the status alone, where a save would put
    // "native.subscriptionSaved" there.
    c->message = "status.connected";
  }
  // Differs from kProfile, so a write that should not have happened would show in the file's text.
  std::string switched = R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"vless","tag":"n2"}]})";
  Status refused = store(switched, ProfileStore::kSave);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "native.disconnectToSaveProfile");
  EXPECT_EQ(test::read_file(file), before);

  ASSERT_TRUE(store(switched, ProfileStore::kMirror));
  EXPECT_EQ(test::read_file(file), *validate_core_config_text(switched, NetworkSettings{}));
  EXPECT_EQ(message(), "status.connected");
}

TEST_F(ProfileFixture, ARejectedProfileOrABusyRecordKeepsEverything) {
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave));
  std::string before = test::read_file(file);
  // Replaces the message the first save left, so that any later write to it would be noticed.
  record->lock()->message = "kept";
  for (ProfileStore kind : {ProfileStore::kSave, ProfileStore::kMirror}) {
    // With no inbounds at all there is no mixed one, so validation fails before anything reaches
    // the disk.
    Status rejected = store(R"({"inbounds":[]})", kind);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().key, "native.configNoMixedInbound");
    {
      // The lock is released only at the end of this scope. A store that waited for it would never
      // return, so getting an answer at all shows that it only tries.
      HeldLock held(*record);
      EXPECT_EQ(store(kProfile, kind).error().key, "native.connectionBusy");
    }
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(record->lock()->profile_path, file);
    EXPECT_EQ(message(), "kept");
  }
}

TEST_F(ProfileFixture, AProfileKeepsWhatItWasBuiltFromAndCountsItsChanges) {
  // The leading 0 is the subscriptions revision the profile was built on. Nothing has changed the
  // subscriptions yet, so it is current and the store is accepted as profile revision 1.
  ProfileOrigin tokyo{0, "sub-1", "Tokyo 01"};
  Result<std::uint64_t> first = store_profile(*record, data, kProfile, ProfileStore::kSave, tokyo);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(record->lock()->profile_origin, tokyo);
  EXPECT_FALSE(record->lock()->running_profile) << "no core runs it yet";
  EXPECT_EQ(connection_snapshot(*record->lock())["storedProfile"],
            (OrderedJson{{"revision", 1}, {"subscription", "sub-1"}, {"node", "Tokyo 01"}, {"carrier", nullptr}}))
      << "a page that opens now finds it";

  // Another page changed the subscriptions since this page built its
  // profile: its save stores nothing.
  revisions().advance(host::StateDocument::kSubscriptions);
  std::string before = test::read_file(file);
  for (ProfileStore kind : {ProfileStore::kSave, ProfileStore::kMirror}) {
    Status behind = store(R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"direct","tag":"other"}]})", kind, tokyo);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().key, "native.stateChanged");
  }
  EXPECT_EQ(test::read_file(file), before);
  // A refused store must not count as a change: the profile stays at revision 1 after two
  // refusals.
  EXPECT_EQ(revisions().current(host::StateDocument::kProfile), 1u);

  // A mirror while a core runs is what that core runs from then on.
  ProfileOrigin osaka{1, "sub-1", "Osaka 02"};
  {
    LockedConnectionRecord c = record->lock();
    c->state = ConnectionState::kConnected;
    // store_profile only asks whether a process is present, so one that wraps a null child is
    // enough to count as a running core.
    c->process.emplace(std::unique_ptr<platform::ChildProcess>());
    // The core starts out on revision 1 from `tokyo`, so the mirror has to replace both the
    // revision and the origin.
    c->running_profile = RunningProfile{1, tokyo};
  }
  Result<std::uint64_t> mirrored = store_profile(*record, data, kProfile, ProfileStore::kMirror, osaka);
  ASSERT_TRUE(mirrored);
  // The accepted mirror is the second change of the profile, hence revision 2.
  EXPECT_EQ(record->lock()->running_profile, (RunningProfile{2, osaka}));
  record->lock()->process.reset();
}

TEST_F(ProfileFixture, AConnectFromAPageThatIsBehindStartsNothing) {
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave, ProfileOrigin{0, "sub-1", "Tokyo 01"}));
  struct Case {
    const char* what;
    std::optional<std::uint64_t> seen;
    bool subscriptions_changed;
  };
  // The stored profile is at revision 1 with basis 0. In the first case the page saw 0, which is
  // not 1. In the second it saw 1, which matches, but the subscriptions have moved to 1 while the
  // basis is still 0. The advance lasts beyond its pass, so that case has to come last.
  for (const Case& c : {Case{"another page saved a profile since", 0, false},
                        Case{"the subscriptions changed since the profile was built", 1, true}}) {
    if (c.subscriptions_changed) revisions().advance(host::StateDocument::kSubscriptions);
    Result<OrderedJson> refused = connect_blocking(nullptr, *record, ConnectionMode::kManual, c.seen);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().key, "native.stateChanged") << c.what;
    // Taken inside the loop body so that it is released before the next connect needs the record.
    LockedConnectionRecord locked = record->lock();
    EXPECT_EQ(locked->state, ConnectionState::kIdle) << c.what;
    // The connect asked for kManual. Finding kSystem still in place shows that the refusal came
    // before the requested mode was stored.
    EXPECT_EQ(locked->mode, ConnectionMode::kSystem) << c.what;
    EXPECT_FALSE(locked->process) << c.what;
  }
}

TEST_F(ProfileFixture, ClearDisconnectsDeletesAndForgets) {
  int stops = 0;
  // Counts its calls and succeeds, so the test can tell that each clear ends the connection
  // without a real core.
  StopConnection stop = [&](ConnectionRecord&) {
    ++stops;
    return Status{};
  };
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave));
  // The lock is handed over to clear_stored_profile, so the reads below can take it anew.
  ASSERT_TRUE(clear_stored_profile(record->lock(), stop));
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(record->lock()->profile_path);
  EXPECT_EQ(record->lock()->profile_origin, ProfileOrigin{}) << "a cleared profile was built from nothing";
  EXPECT_TRUE(connection_snapshot(*record->lock())["storedProfile"].is_null());
  EXPECT_EQ(message(), "native.signedOutProfileCleared");
  EXPECT_TRUE(record->lock()->logs->lines().back().ends_with("  log.signedOut"));

  // Never saved, or deleted by hand: the sign-out still completes.
  ASSERT_TRUE(clear_stored_profile(record->lock(), stop));
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave));
  // Here the path is still set and only the file is gone, the other way for a clear to find
  // nothing to delete.
  fs::remove(file);
  ASSERT_TRUE(clear_stored_profile(record->lock(), stop));
  EXPECT_FALSE(record->lock()->profile_path);
  // One stop for each of the three clears: the connection is ended even when there is no profile
  // to delete.
  EXPECT_EQ(stops, 3);
}

TEST_F(ProfileFixture, AFailedDisconnectOrDeleteKeepsTheProfile) {
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave));
  // A failing stop ends the clear at its first step, and its error is passed on unchanged.
  Status refused = clear_stored_profile(record->lock(), [](ConnectionRecord&) -> Status { return fail(keys::kCoreStartFailed); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "native.coreStartFailed");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(record->lock()->profile_path, file);

  // A directory in the profile's place cannot be removed as a file.
  fs::remove(file);
  fs::create_directory(file);
  // The entry inside is what makes the removal fail: fs::remove deletes an empty directory but
  // reports an error for one with contents.
  test::write_file(file / "inside", "x");
  Status undeletable = clear_stored_profile(record->lock(), [](ConnectionRecord&) { return Status{}; });
  ASSERT_FALSE(undeletable);
  // The system's English text is for the log; the page gets a key.
  EXPECT_EQ(undeletable.error().text(), "native.commandFailed");
  EXPECT_NE(undeletable.error().detail.find("os error"), std::string::npos) << undeletable.error().describe();
  EXPECT_EQ(record->lock()->profile_path, file);
  // The sign-out message is set only after the file is gone, so a failed delete must not show it.
  EXPECT_NE(message(), "native.signedOutProfileCleared");
}

TEST_F(ProfileFixture, ClearWaitsForAConnectThatHoldsTheLock) {
  ASSERT_TRUE(store(kProfile, ProfileStore::kSave));
  auto state = std::make_shared<host::StateStore>();
  // The command looks its record up in this store by type, so it works on the same record the test
  // locks.
  state->manage<ConnectionRecordLock>(record);
  test::CommandRunner runner(state);
  runner.table().add_async("clear_profile", clear_profile);

  // Held in an optional so that the test can release the lock halfway through, with reset().
  std::optional<HeldLock> held(std::in_place, *record);
  std::shared_ptr<test::CallAnswers> cleared = runner.start("clear_profile");
  // Without this wait the two checks below could pass merely because the call had not started yet.
  ASSERT_TRUE(test::wait_for_waiters(*record, 1)) << "the call queues for the lock";
  EXPECT_FALSE(cleared->answered());
  EXPECT_TRUE(fs::exists(file)) << "nothing is deleted while the connect holds the record";
  // Releasing the lock is what lets the queued clear go on, so its answer is awaited only after
  // this.
  held.reset();
  EXPECT_EQ(test::answer_of(cleared->wait()), Json(nullptr));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(record->lock()->profile_path);
}

// The commands find the data directory through the environment.
using ::qm::test::ScopedDataDir;

TEST_F(ProfileFixture, CommandsTakeTheirArgumentsAndAnswerTheProfilesRevision) {
  ScopedDataDir scoped(data);
  auto state = std::make_shared<host::StateStore>();
  state->manage<ConnectionRecordLock>(record);
  host::Invoke save = test::command_call(state, "save_profile", {{"config", kProfile}});
  EXPECT_EQ(save_profile(save), (Json{{"revision", 1}, {"carrier", nullptr}}));
  // The path is taken from the record and not from `file`, because the command resolves the data
  // directory itself.
  fs::path stored = *record->lock()->profile_path;
  EXPECT_TRUE(fs::exists(stored));
  host::Invoke named = test::command_call(
      state, "save_profile", {{"config", kProfile}, {"origin", {{"basis", 0}, {"subscription", "sub-1"}, {"node", "n"}}}});
  // The same text stored again still counts as a change, so the revision goes from 1 to 2.
  EXPECT_EQ(save_profile(named), (Json{{"revision", 2}, {"carrier", nullptr}}));
  EXPECT_EQ(record->lock()->profile_origin, (ProfileOrigin{0, "sub-1", "n"}));
  // An empty argument object fails at "config", the first argument read.
  host::Invoke missing = test::command_call(state, "mirror_profile", Json::object());
  EXPECT_EQ(mirror_profile(missing).error().text(), R"({"key":"native.argumentMissing","values":{"name":{"literal":"config"}}})");
  // The config is fine here and the origin is a string that parse_profile_origin cannot use. The
  // answer names "origin", so the wrapped parse error reaches the page.
  host::Invoke unreadable = test::command_call(state, "save_profile", {{"config", kProfile}, {"origin", "sub-1"}});
  EXPECT_EQ(save_profile(unreadable).error().text(), R"({"key":"native.argumentUnusable","values":{"name":{"literal":"origin"}}})");
  test::CommandRunner runner(state);
  // clear_profile returns an awaitable and needs a runner to drive it, while save and mirror are
  // called directly.
  runner.table().add_async("clear_profile", clear_profile);
  EXPECT_EQ(runner.run("clear_profile"), Json(nullptr));
  EXPECT_FALSE(fs::exists(stored));
}

// Before a connect every page names what the next one will use: the group
// the stored profile's catch-all goes to when no node pick reaches it, in
// the save's answer, the announcement every other page reads and the
// snapshot a page that opens or reloads reads; a profile whose catch-all
// goes to the pick (Global routing) names none.
TEST_F(ProfileFixture, TheStoredProfileNamesTheGroupItsCatchAllGoesTo) {
  ScopedDataDir scoped(data);
  auto state = std::make_shared<host::StateStore>();
  state->manage<ConnectionRecordLock>(record);
  const std::string outbounds =
      R"("outbounds":[{"type":"direct","tag":"Paris-01"},{"type":"direct","tag":"Paris-02"},)"
      R"({"type":"urltest","tag":"Auto","outbounds":["Paris-01","Paris-02"]},)"
      R"({"type":"selector","tag":"select","outbounds":["Paris-01","Paris-02"],"default":"Paris-02"}])";
  // The last rule has no condition, so it catches whatever the domain rule did not and sends it to
  // "Auto". That makes "Auto" the carrier, although "final" names "select".
  const std::string by_rules = R"({"inbounds":[{"type":"mixed","listen_port":1}],)" + outbounds +
                               R"(,"route":{"rules":[{"domain_suffix":["example.org"],"outbound":"select"},{"outbound":"Auto"}],"final":"select"}})";
  // Without rules everything falls to "final", the selector that holds the node pick, so there is
  // no other group to name.
  const std::string global = R"({"inbounds":[{"type":"mixed","listen_port":1}],)" + outbounds + R"(,"route":{"rules":[],"final":"select"}})";
  ProfileOrigin origin{0, "sub-1", "Paris-02"};
  const Json named_origin = {{"basis", 0}, {"subscription", "sub-1"}, {"node", "Paris-02"}};

  host::Invoke save = test::command_call(state, "save_profile", {{"config", by_rules}, {"origin", named_origin}});
  EXPECT_EQ(save_profile(save), (Json{{"revision", 1}, {"carrier", "Auto"}}));
  EXPECT_EQ(connection_snapshot(*record->lock())["storedProfile"],
            (OrderedJson{{"revision", 1}, {"subscription", "sub-1"}, {"node", "Paris-02"}, {"carrier", "Auto"}}));
  host::EventHub events;
  std::vector<Json> announced;
  // Keeps only the profile announcements, so that the count below is not upset by other events.
  events.observe([&announced](const std::string& name, const Json& payload) {
    if (name == "state://profile") announced.push_back(payload);
  });
  // The temporary lock lives until the end of this statement, so announce_profile runs with the
  // record locked, as it requires.
  announce_profile(events, *record->lock());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].value("carrier", Json()), "Auto");

  host::Invoke picked = test::command_call(state, "save_profile", {{"config", global}, {"origin", named_origin}});
  EXPECT_EQ(save_profile(picked), (Json{{"revision", 2}, {"carrier", nullptr}})) << "the pick carries the traffic";
  EXPECT_TRUE(connection_snapshot(*record->lock())["storedProfile"]["carrier"].is_null());

  // The global profile left no carrier behind. Storing the rules again gives the clear below a
  // group to forget.
  ASSERT_TRUE(store(by_rules, ProfileStore::kSave, origin));
  EXPECT_EQ(connection_snapshot(*record->lock())["storedProfile"]["carrier"], "Auto");
  test::CommandRunner runner(state);
  runner.table().add_async("clear_profile", clear_profile);
  EXPECT_EQ(runner.run("clear_profile"), Json(nullptr));
  EXPECT_FALSE(record->lock()->stored_carrier) << "no profile, no group";
}

// What a subscription must not bring into the core is refused on the way to
// the disk as well, and the stored profile stays.
TEST_F(ProfileFixture, SaveRefusesListenersSystemChangesAndProgramsAndKeepsTheProfile) {
  ScopedDataDir scoped(data);
  auto state = std::make_shared<host::StateStore>();
  state->manage<ConnectionRecordLock>(record);
  host::Invoke first = test::command_call(state, "save_profile", {{"config", kProfile}});
  ASSERT_EQ(save_profile(first), (Json{{"revision", 1}, {"carrier", nullptr}}));
  fs::path stored = *record->lock()->profile_path;
  std::string before = test::read_file(stored);
  // Each case has the mixed inbound validation asks for, so the refusal can only come from the
  // option its expected answer names.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"inbounds":[{"type":"mixed"}],"endpoints":[{"type":"wireguard","tag":"wg","listen_port":51820}]})",
       R"({"key":"native.configForbiddenListener","values":{"option":"listen_port"}})"},
      {R"({"inbounds":[{"type":"mixed"}],"ntp":{"enabled":true,"write_to_system":true}})",
       R"({"key":"native.configForbiddenSystemChange","values":{"option":"write_to_system"}})"},
      {R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"tor","torrc":{"ClientTransportPlugin":"x exec /bin/sh"}}]})",
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"torrc"}})"},
  };
  for (const auto& [profile, refusal] : cases) {
    host::Invoke save = test::command_call(state, "save_profile", {{"config", profile}});
    auto answer = save_profile(save);
    ASSERT_FALSE(answer) << profile;
    EXPECT_EQ(answer.error().text(), refusal);
    // Checked after each case, so a refused text that reached the file would be pinned to the
    // profile that did it.
    EXPECT_EQ(test::read_file(stored), before);
  }
}

}  // namespace
}  // namespace qm
