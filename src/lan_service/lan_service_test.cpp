// Opening the service and its settings: saved rows over the configuration,
// the setters' write-then-memory rule, the receive directory checks.

#include "lan_service/lan_service.h"

#include <gtest/gtest.h>

#include <future>
#include <algorithm>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "lan_service/service_defaults.h"
#include "testing/lan_peers.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

using fixtures::awaited;

class LanServiceTest : public ::testing::Test {
 protected:
  LanServiceConfig config() {
    LanServiceConfig c;
    c.alias = "Configured";
    c.data_dir = dir_ / "data";
    c.receive_dir = dir_ / "inbox";
    std::filesystem::create_directories(c.data_dir);
    std::filesystem::create_directories(c.receive_dir);
    c.discoverable = true;
    c.accept_incoming = true;
    c.auto_accept = true;
    c.port = 0;
    return c;
  }
  LanServiceOptions options() {
    LanServiceOptions o;
    o.bind_address = "127.0.0.1";
    o.multicast = false;
    o.mdns = false;
    o.interfaces = [] { return LanResult<std::vector<LocalInterface>>(std::vector<LocalInterface>{}); };
    return o;
  }
  void save(std::string_view key, std::string_view value) {
    std::filesystem::create_directories(dir_ / "data");
    auto store = LanStorage::open(dir_ / "data" / "lan-transfer.sqlite3");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_setting(key, value));
  }
  std::shared_ptr<LanService> open_ok() {
    auto opened = LanService::open(config(), options());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return opened ? *opened : nullptr;
  }
  test::TempDir dir_;
};

TEST_F(LanServiceTest, SavedSettingsReplaceTheConfiguration) {
  save("alias", "  Saved Name \t");
  save("discoverable", "0");
  save("accept_incoming", "false");  // anything but "0" is on
  auto service = open_ok();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->alias(), "Saved Name");
  EXPECT_FALSE(service->is_discoverable());
  EXPECT_TRUE(service->accepts_incoming());
  EXPECT_FALSE(service->auto_accepts());  // no row: off whatever the configuration says
  DeviceInfo me = service->local_device();
  EXPECT_EQ(me.version, "2.0");
  EXPECT_EQ(me.fingerprint, service->fingerprint());
  EXPECT_EQ(me.download, false);
  EXPECT_EQ(me.device_model, std::nullopt);
}

TEST_F(LanServiceTest, BlankSavedAliasKeepsTheConfiguredOne) {
  save("alias", " \xE3\x80\x80 ");
  save("auto_accept", "");
  auto service = open_ok();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->alias(), "Configured");
  EXPECT_TRUE(service->auto_accepts());
}

TEST_F(LanServiceTest, RelativeSavedReceiveDirectoryFailsEveryOpen) {
  save("receive_directory", "Downloads");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = LanService::open(config(), options());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, LanErrorKind::kConfig);
    EXPECT_EQ(opened.error().text, "Invalid saved receive directory");
  }
}

TEST_F(LanServiceTest, AliasRules) {
  auto service = open_ok();
  ASSERT_TRUE(service);
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "\xC3\xA9";
  EXPECT_TRUE(service->set_alias(sixty_four));
  EXPECT_EQ(service->alias(), sixty_four);
  LanStatus long_alias = service->set_alias(sixty_four + "x");
  ASSERT_FALSE(long_alias);
  EXPECT_EQ(long_alias.error().text, "the device name must be 1 to 64 characters");
  EXPECT_FALSE(service->set_alias(" \t "));
  ASSERT_TRUE(service->set_alias("  x  "));
  EXPECT_EQ(service->alias(), "x");
  EXPECT_EQ(*service->store()->setting("alias"), std::optional<std::string>("x"));
}

TEST_F(LanServiceTest, ReceiveDirectoryChecks) {
  auto service = open_ok();
  ASSERT_TRUE(service);
  LanResult<std::filesystem::path> relative = service->set_receive_directory("inbox");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text, "Receive directory must be absolute");
  LanResult<std::filesystem::path> missing = service->set_receive_directory((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LanErrorKind::kIo);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  test::write_file(dir_ / "file", "x");
  LanResult<std::filesystem::path> file = service->set_receive_directory((dir_ / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Receive directory is not a folder");

  std::filesystem::create_directories(dir_ / "in" / "sub");
  LanResult<std::filesystem::path> set = service->set_receive_directory((dir_ / "in" / "sub" / "..").string());
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(*set, std::filesystem::canonical(dir_ / "in"));
  EXPECT_EQ(service->receive_directory(), *set);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "in" / "sub"));
  std::size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir_ / "in"); it != std::filesystem::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);  // the probe file is gone again
  EXPECT_EQ(*service->store()->receive_directory(), std::optional<std::string>(set->string()));
}

// A peer's file named like a file of the store ("-journal") would be rolled
// into it at the next open: no route lets received files land in the
// store's folder or in another folder of the client's own, and the store is
// the user's alone.
TEST_F(LanServiceTest, TheStoreFolderIsNeverAReceiveDirectory) {
  std::filesystem::path settings = dir_ / "settings";
  std::filesystem::create_directories(settings / "deeper");
  std::filesystem::create_directories(dir_ / "data" / "below");
  save("receive_directory", (dir_ / "data").string());  // as an older version could have
  LanServiceConfig c = config();
  c.private_dirs = {settings};
  auto opened = LanService::open(c, options());
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<LanService> service = *opened;
  EXPECT_EQ(service->receive_directory(), dir_ / "inbox");
  for (const std::filesystem::path& own : {dir_ / "data", dir_ / "data" / "below", settings, settings / "deeper",
                                           dir_ / "data" / "below" / ".." / ".."/ "data"}) {
    LanResult<std::filesystem::path> refused = service->set_receive_directory(own.string());
    ASSERT_FALSE(refused) << own;
    EXPECT_EQ(refused.error().kind, LanErrorKind::kConfig);
    EXPECT_FALSE(service->check_receive_directory(own.string())) << own;
  }
  EXPECT_EQ(service->receive_directory(), dir_ / "inbox");
  EXPECT_TRUE(service->check_receive_directory(dir_.path().string()));  // a folder above is no way in
  EXPECT_EQ(test::mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(test::mode_of(dir_ / "data" / "lan-transfer.sqlite3"), 0600u);

  // Configured to receive into the store's folder: refused outright.
  LanServiceConfig beside = config();
  beside.receive_dir = dir_ / "data";
  EXPECT_FALSE(LanService::open(beside, options()));
}

// Without Downloads the receive folder is one of the client's own in the
// home, made for the user alone when it is missing.
TEST_F(LanServiceTest, TheOwnReceiveFolderIsMadePrivate) {
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "data");
  LanServiceConfig c = default_lan_config(dir_ / "data", MachineFacts{"box", std::nullopt, false, dir_ / "home"});
  c.port = 0;
  auto opened = LanService::open(c, options());
  ASSERT_TRUE(opened) << opened.error().display();
  std::filesystem::path own = dir_ / "home" / "Quenmoor Received";
  EXPECT_EQ((*opened)->receive_directory(), own);
  EXPECT_EQ(test::mode_of(own), 0700u);
}

// Runs one decision on `io` and hands back its future; the offer lives in
// the coroutine's own frame.
std::future<IncomingOutcome> decide(boost::asio::io_context& io, LanCallbacks& callbacks, std::string id,
                                    std::map<std::string, FileDto> files, std::string address) {
  return boost::asio::co_spawn(
      io,
      [&callbacks, id = std::move(id), files = std::move(files),
       address = std::move(address)]() -> boost::asio::awaitable<IncomingOutcome> {
        DeviceInfo sender;  // named: see host/command_table.h
        co_return co_await callbacks.incoming_decision(id, sender, files, address);
      },
      boost::asio::use_future);
}

FileDto file_of(std::string id, std::uint64_t size) {
  FileDto file;
  file.id = std::move(id);
  file.file_name = file.id + ".bin";
  file.size = size;
  file.file_type = "application/octet-stream";
  return file;
}

// One address cannot hold the whole table of waiting offers, and sizes
// that sum past 2^64 never show as a small total.
TEST_F(LanServiceTest, WaitingOffersArePerPeerAndTheirTotalSizeNeverWraps) {
  auto store = LanStorage::open(":memory:");
  ASSERT_TRUE(store);
  EventChannel events;
  EventChannel::Receiver seen = events.subscribe();
  LanTimings timings;
  timings.offer_wait = std::chrono::seconds(60);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::jthread runner([&io] { io.run(); });
  LanCallbacks callbacks(events.sender(), *store, dir_.path(), true, false, timings, io.get_executor());

  std::vector<std::future<IncomingOutcome>> waiting;
  std::vector<std::string> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back("busy-" + std::to_string(i));
    waiting.push_back(decide(io, callbacks, tasks.back(), {{"f", file_of("f", 1)}}, "10.0.0.5"));
    ASSERT_TRUE(seen.next(std::chrono::seconds(30)));
  }
  // The fifth of the same address is turned away at once...
  IncomingOutcome fifth = decide(io, callbacks, "busy-4", {{"f", file_of("f", 1)}}, "10.0.0.5").get();
  EXPECT_EQ(fifth.outcome, ApprovalOutcome::kBusy);
  // ...while another device is still asked.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  tasks.push_back("other");
  waiting.push_back(decide(io, callbacks, "other", {{"a", file_of("a", kHalf)}, {"b", file_of("b", kHalf)}}, "10.0.0.6"));
  std::optional<LanEvent> asked = seen.next(std::chrono::seconds(30));
  ASSERT_TRUE(asked);
  const auto& offer = std::get<IncomingOffer>(asked->payload);
  EXPECT_EQ(offer.task_id, "other");
  EXPECT_EQ(offer.total_size, std::numeric_limits<std::uint64_t>::max());

  for (const std::string& task : tasks) EXPECT_TRUE(callbacks.respond_incoming(task, false, std::nullopt));
  for (auto& w : waiting) EXPECT_EQ(w.get().outcome, ApprovalOutcome::kRefused);
  guard.reset();
}

TEST_F(LanServiceTest, FlagsAreWrittenThenApplied) {
  auto service = open_ok();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->set_accept_incoming(false));
  ASSERT_TRUE(service->set_auto_accept(false));
  ASSERT_TRUE(service->set_discoverable(false));
  EXPECT_FALSE(service->accepts_incoming());
  EXPECT_EQ(*service->store()->setting("accept_incoming"), std::optional<std::string>("0"));
  EXPECT_EQ(*service->store()->setting("discoverable"), std::optional<std::string>("0"));
  service.reset();
  auto again = open_ok();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->accepts_incoming());
  EXPECT_FALSE(again->is_discoverable());
}

TEST_F(LanServiceTest, StartTwiceIsHarmlessAndABusyPortFails) {
  auto service = open_ok();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->start());
  std::optional<Endpoint> bound = service->local_address();
  ASSERT_TRUE(bound);
  ASSERT_TRUE(service->start());
  EXPECT_EQ(service->local_address(), bound);
  EXPECT_EQ(service->local_device().port, bound->port);

  test::TempDir other_dir;
  LanServiceConfig other = config();
  other.data_dir = other_dir.path();
  other.port = bound->port;
  auto second = LanService::open(other, options());
  ASSERT_TRUE(second);
  LanStatus busy = (*second)->start();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "the LAN receiver could not bind its listening address");
  service->stop();
  EXPECT_FALSE(service->running());
  EXPECT_TRUE((*second)->start());  // the port is free again
  service->stop();                  // stopping what is stopped changes nothing
}

TEST_F(LanServiceTest, RefreshSendsTheTableEvenWhenEmpty) {
  auto service = open_ok();
  ASSERT_TRUE(service);
  EventChannel::Receiver rx = service->subscribe();
  service->refresh_devices();
  std::optional<LanEvent> e = rx.next(std::chrono::seconds(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload_json(), "[]");
  Result<PeerDevice> host = awaited(service->add_manual_device("my-computer.local"));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().key, "native.lanInvalidAddress");
}

}  // namespace
}  // namespace qm::lan

namespace qm::lan {
namespace {

// Stands in for the mDNS responder: records what each start announced and
// how many registrations were stopped.
struct FakeBonjour {
  struct Registration final : BonjourRegistration {
    explicit Registration(FakeBonjour& owner) : owner_(owner) {}
    void stop() override { ++owner_.stopped; }
    FakeBonjour& owner_;
  };
  BonjourStarter starter() {
    return [this](boost::asio::io_context&, const BonjourParams& params, DeviceReporter, const InterfaceLister&,
                  const LanTimings&) -> LanResult<std::unique_ptr<BonjourRegistration>> {
      started.push_back(params.alias);
      return std::unique_ptr<BonjourRegistration>(new Registration(*this));
    };
  }
  std::vector<std::string> started;
  int stopped = 0;
};

TEST_F(LanServiceTest, DiscoveryFollowsTheDiscoverableSettingWhileRunning) {
  FakeBonjour bonjour;
  LanServiceOptions o = options();
  o.mdns = true;  // the fake: nothing goes on the network
  o.bonjour = bonjour.starter();
  auto opened = LanService::open(config(), o);
  ASSERT_TRUE(opened);
  std::shared_ptr<LanService> service = *opened;
  ASSERT_TRUE(service->set_discoverable(true));  // not running: nothing starts
  EXPECT_TRUE(bonjour.started.empty());
  ASSERT_TRUE(service->start());
  EXPECT_EQ(bonjour.started, std::vector<std::string>{"Configured"});
  ASSERT_TRUE(service->set_discoverable(false));
  EXPECT_EQ(bonjour.stopped, 1);
  EXPECT_EQ(bonjour.started.size(), 1u);
  ASSERT_TRUE(service->set_alias("Renamed"));
  ASSERT_TRUE(service->set_discoverable(true));  // the restart announces the new alias
  EXPECT_EQ(bonjour.started, (std::vector<std::string>{"Configured", "Renamed"}));
  EXPECT_EQ(service->local_device().alias, "Renamed");
  service->stop();
  EXPECT_EQ(bonjour.stopped, 2);
}

// The client's own log lines are written in the log's one language, whatever
// the language of the people who wrote the client: a failed mDNS start
// reads as every other line of the file.
TEST_F(LanServiceTest, AFailedDiscoveryStartIsLoggedInTheLogsLanguage) {
  std::ostringstream written;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  std::shared_ptr<spdlog::logger> before = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  LanServiceOptions o = options();
  o.mdns = true;
  o.bonjour = [](boost::asio::io_context&, const BonjourParams&, DeviceReporter, const InterfaceLister&,
                 const LanTimings&) -> LanResult<std::unique_ptr<BonjourRegistration>> {
    return lan_fail(LanErrorKind::kConfig, "no responder");
  };
  auto opened = LanService::open(config(), o);
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->start());
  (*opened)->stop();
  spdlog::set_default_logger(before);
  std::string text = written.str();
  EXPECT_NE(text.find("mDNS discovery did not start: "), std::string::npos) << text;
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) << text;
}

// The transfer table is shared with the receiving side and the send jobs,
// whose last holder may be a connection's coroutine that ends after the
// service is gone (on the owner's io_context): what it still reports, and
// what is queued then, must never reach a channel that went with the
// service.
TEST_F(LanServiceTest, TheTransferTableOutlivesTheService) {
  auto service = open_ok();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->start());
  std::shared_ptr<TransferTasks> kept = service->tasks();
  EventChannel::Receiver seen = service->subscribe();
  TransferRecord record{"t1", TransferDirection::kReceive, "Beta", "fp", "a.bin", 5,
                        TransferState::kTransferring, std::nullopt};
  for (int i = 0; i < 50; ++i) kept->send(upsert_update(record));
  service.reset();
  record.state = TransferState::kFailed;
  kept->send(finished_update(record));
  kept->flush();
  EXPECT_TRUE(kept->snapshot().empty());
  kept.reset();
  // What was sent before the service went may have reached the receiver;
  // nothing after it.
  while (std::optional<LanEvent> e = seen.try_next()) {
    EXPECT_NE(std::get<TransferRecord>(e->payload).state, TransferState::kFailed);
  }
}

}  // namespace
}  // namespace qm::lan
