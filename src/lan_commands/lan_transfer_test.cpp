/*
 * Tests the LAN sharing holder, the history file check and the send command against real stores in
 * temporary directories and services bound to 127.0.0.1. Events travel from a service through the
 * holder's bridge thread into a recorder, where the test thread waits for them or counts them. The
 * tests that start a service end with an explicit stop(): the recorder is declared after the state
 * and so destroyed before it, and stop() joins the bridge while the recorder still exists.
 */
#include "lan_commands/lan_transfer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "lan_commands/lan_commands.h"
#include "lan_service/service_defaults.h"
#include "testing/command_runner.h"
#include "testing/lan_peers.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

using fixtures::awaited;

// Records what the bridge emits.
struct Recorder {
  // Guards `seen`, which the bridge thread appends to while the test thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> seen;

  // The returned function keeps a bare pointer to this recorder, so the recorder must outlive the
  // bridge that calls it.
  EmitFn emitter() {
    return [this](const std::string& name, const Json& payload) {
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(name, payload);
      }
      // Notified after the lock is released, so a woken waiter need not block on the mutex at
      // once.
      changed.notify_all();
    };
  }
  // A snapshot: the number is final only once stop() has joined the bridge.
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == name; }));
  }
  // Gives the payload of the `nth` event of that name, counted from 1, or nothing after 20
  // seconds. The predicate recounts from the start of `seen` on each check, so events that came
  // before the call count too. With nth = 3 and transfer, devices, transfer, transfer recorded,
  // the fourth entry is the answer.
  std::optional<Json> wait_for(const std::string& name, std::size_t nth = 1) {
    std::unique_lock lock(mutex);
    std::optional<Json> found;
    changed.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t n = 0;
      for (const auto& [event, payload] : seen) {
        if (event == name && ++n == nth) found = payload;
      }
      return found.has_value();
    });
    return found;
  }
};

// The store in `dir`/lan; without a Downloads folder the receive folder is
// made in `dir`, standing in for the home.
LanServiceConfig loopback_config(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "lan");
  LanServiceConfig config = default_lan_config(dir / "lan", MachineFacts{"box", std::nullopt, false, dir});
  // Port 0 lets the system choose a free port, so services in one test or in parallel runs do not
  // collide.
  config.port = 0;
  config.discoverable = false;
  return config;
}

// Keeps the service on the loopback interface with multicast and mDNS off, which is why the send
// test has to add its peer by address.
LanServiceOptions loopback_options() {
  LanServiceOptions options;
  options.bind_address = "127.0.0.1";
  options.multicast = false;
  options.mdns = false;
  return options;
}

TEST(LanTransferState, OpensOnceAndRetriesAFailedOpen) {
  qm::test::TempDir dir;
  {
    std::filesystem::create_directories(dir / "lan");
    auto store = LanStorage::open(dir / "lan" / "lan-transfer.sqlite3");
    ASSERT_TRUE(store);
    // A relative receive directory, saved before the holder first opens the service, is what makes
    // that open fail.
    ASSERT_TRUE((*store)->set_setting("receive_directory", "relative"));
  }
  LanTransferState state(loopback_config(dir.path()), loopback_options());
  Recorder recorder;
  Status failed = state.ensure_started(recorder.emitter());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "native.lanError");
  {
    auto store = LanStorage::open(dir / "lan" / "lan-transfer.sqlite3");
    // Repairs the setting through a second store handle. The holder kept nothing from the failed
    // open, so the next ensure_started() opens afresh and reads the new value.
    ASSERT_TRUE((*store)->set_setting("receive_directory", dir.path().string()));
  }
  ASSERT_TRUE(state.ensure_started(recorder.emitter()));
  ASSERT_TRUE(state.ensure_started(recorder.emitter()));  // harmless when running
  auto first = state.service();
  auto second = state.service();
  ASSERT_TRUE(first && second);
  // Compares the raw pointers: both calls must give the one stored service, not two equal ones.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_TRUE((*first)->running());
  state.stop();
  EXPECT_FALSE((*first)->running());
}

// Without a Downloads folder, received files go to a folder of their own in
// the home, made for the user alone; never to the folder of the store, and
// a saved choice of that folder gives way to it.
TEST(LanTransferState, WithoutDownloadsFilesGoToAPrivateFolderNotBesideTheStore) {
  qm::test::TempDir dir;
  LanServiceConfig config = loopback_config(dir.path());
  std::filesystem::path own = dir / "Quenmoor Received";
  EXPECT_EQ(config.receive_dir, own);
  {
    auto store = LanStorage::open(dir / "lan" / "lan-transfer.sqlite3");
    ASSERT_TRUE(store);
    // Unlike the relative path in the test above, this saved value does not fail the open; the
    // configured folder is used instead.
    ASSERT_TRUE((*store)->set_setting("receive_directory", (dir / "lan").string()));
  }
  LanTransferState state(config, loopback_options());
  Recorder recorder;
  ASSERT_TRUE(state.ensure_started(recorder.emitter()));
  std::shared_ptr<LanService> service = *state.service();
  EXPECT_EQ(service->receive_directory(), own);
  EXPECT_EQ(qm::test::mode_of(own), 0700u);
  EXPECT_EQ(qm::test::mode_of(dir / "lan"), 0700u);
  EXPECT_EQ(qm::test::mode_of(dir / "lan" / "lan-transfer.sqlite3"), 0600u);
  // No route makes the store's folder (or one below it) the receive folder.
  std::filesystem::create_directories(dir / "lan" / "below");
  // Both routes are tried: the lasting setting, and the check that lan_respond_incoming applies to
  // a folder chosen for a single offer.
  for (const std::filesystem::path& refused : {dir / "lan", dir / "lan" / "below"}) {
    EXPECT_FALSE(service->set_receive_directory(refused.string())) << refused;
    EXPECT_FALSE(service->check_receive_directory(refused.string())) << refused;
  }
  EXPECT_EQ(service->receive_directory(), own);
  state.stop();
}

TEST(LanTransferState, OneBridgeCarriesEveryEventOnce) {
  qm::test::TempDir dir;
  LanTransferState state(loopback_config(dir.path()), loopback_options());
  Recorder recorder;
  ASSERT_TRUE(state.ensure_started(recorder.emitter()));
  // A second bridge would subscribe a receiver of its own, and each later event would be recorded
  // twice.
  ASSERT_TRUE(state.ensure_started(recorder.emitter()));
  std::shared_ptr<LanService> service = *state.service();
  service->refresh_devices();
  TransferRecord record{"t1", TransferDirection::kReceive, "Beta", "fp", "a.txt", 3, TransferState::kCompleted,
                        "/x/a.txt"};
  // Sent straight into the service's event channel, so no peer or real transfer is needed.
  service->events().send(LanEvent{LanEventKind::kTransfer, record});
  service->events().send(LanEvent{LanEventKind::kProgress, TransferProgress{"t1", 1, 3, 0, std::nullopt}});
  std::optional<Json> transfer = recorder.wait_for("lan://transfer");
  ASSERT_TRUE(transfer);
  EXPECT_EQ((*transfer)["state"], "COMPLETED");
  EXPECT_EQ((*transfer)["savePath"], "/x/a.txt");
  std::optional<Json> progress = recorder.wait_for("lan://progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, Json::parse(R"({"taskId":"t1","bytesDone":1,"bytesTotal":3,"speedBps":0,"etaSecs":null})"));
  ASSERT_TRUE(recorder.wait_for("lan://devices"));
  // Joins the bridge before counting, so a late duplicate cannot arrive after the counts are read.
  state.stop();
  EXPECT_EQ(recorder.count("lan://transfer"), 1u);
  EXPECT_EQ(recorder.count("lan://devices"), 1u);
}

TEST(LanTransferState, HistoryFilesAreKnownByExactText) {
  qm::test::TempDir dir;
  auto store = LanStorage::open(dir / "lan-transfer.sqlite3");
  ASSERT_TRUE(store);
  HistoryRecord row{"id", "receive", "Beta", "fp", "a.txt", 3, "COMPLETED", 1, "/home/u/Downloads/a.txt", std::nullopt};
  ASSERT_TRUE((*store)->insert_transfer(row));
  EXPECT_EQ(*resolve_history_file(**store, "/home/u/Downloads/a.txt"), "/home/u/Downloads/a.txt");
  // The wrong case and the doubled slash are absolute paths and fail only in the store's lookup,
  // although the second names the same file on disk. The relative path and the one with a NUL are
  // refused before the store is asked. That last view needs its explicit length, or it would end
  // at the NUL and equal the known path: 23 characters, the NUL, the x and the literal's own
  // terminator make 26.
  for (std::string_view bad : {std::string_view("/home/u/Downloads/A.txt"), std::string_view("/home/u/Downloads//a.txt"),
                               std::string_view("a.txt"), std::string_view("/home/u/Downloads/a.txt\0x", 26)}) {
    Result<std::filesystem::path> refused = resolve_history_file(**store, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().key, "native.lanFileUnavailable");
  }
}

TEST(LanTransferState, SendCommandAnswersTheCompletedTaskIds) {
  qm::test::TempDir dir;
  auto state = std::make_shared<LanTransferState>(loopback_config(dir.path()), loopback_options());
  Recorder recorder;
  ASSERT_TRUE(state->ensure_started(recorder.emitter()));
  fixtures::LoopbackPeer b("Beta");
  std::shared_ptr<LanService> a = *state->service();
  ASSERT_TRUE(awaited(a->add_manual_device(b.address().text())));
  // Nobody is there to answer an offer on the receiving side, so it trusts the sender's
  // fingerprint and accepts automatically.
  ASSERT_TRUE(b.service->store()->trust_device(a->fingerprint(), "Alpha"));
  ASSERT_TRUE(b.service->set_auto_accept(true));
  std::filesystem::path file = dir / "note.txt";
  std::ofstream(file) << "hello";

  auto store = std::make_shared<host::StateStore>();
  // The commands find the holder through this store, so it must be the same state whose bridge
  // feeds the recorder.
  store->manage<LanTransferState>(state);
  test::CommandRunner runner(store);
  register_lan_transfer_commands(runner.table());
  ASSERT_TRUE(runner.table().find("lan_send_files"));
  Result<Json> sent = runner.run("lan_send_files", {{"fingerprint", b.fp()}, {"paths", {file.string()}}});
  ASSERT_TRUE(sent) << sent.error().describe();
  ASSERT_EQ(sent->size(), 1u);
  // Waiting for the receiver, transferring, completed.
  std::optional<Json> done = recorder.wait_for("lan://transfer", 3);
  ASSERT_TRUE(done);
  // Ties the command's answer to the events: the id it returned is the one the third transfer
  // event carries.
  EXPECT_EQ((*done)["id"], (*sent)[0]);
  EXPECT_EQ((*done)["state"], "COMPLETED");

  Result<Json> unknown = runner.run("lan_send_files", {{"fingerprint", "unknown"}, {"paths", Json::array()}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().key, "native.lanError");
  // A string where a list of paths is due must give an error, even for a known peer.
  EXPECT_FALSE(runner.run("lan_send_files", {{"fingerprint", b.fp()}, {"paths", "not a list"}}));
  state->stop();
}

}  // namespace
}  // namespace qm::lan
