// Opening the service and its settings: saved rows over the configuration,
// the setters' write-then-memory rule, the receive directory checks.

#include "lan-service/lan_service.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

// Gives each test its own temporary directory and a service bound to loopback, with multicast and
// mDNS off, so tests neither share saved rows nor announce anything on the network.
class LanServiceTest : public ::testing::Test {
 protected:
  LanServiceConfig config() {
    LanServiceConfig c;
    c.alias = "Configured";
    c.data_dir = dir_.path();
    c.receive_dir = dir_.path();
    c.discoverable = true;
    c.accept_incoming = true;
    // Deliberately on: the tests can then tell the configured value from the one the service
    // settles on when no row is saved.
    c.auto_accept = true;
    // Port 0 lets the system pick a free port; local_address() tells which one after start.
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
  // Writes a row straight into the database before the service opens it, as an earlier run would
  // have left it. A failed ASSERT here ends only this helper, not the calling test.
  void save(std::string_view key, std::string_view value) {
    auto store = LanStorage::open(dir_ / "lan-transfer.sqlite3");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_setting(key, value));
  }
  // Gives null on failure after recording the error, so callers assert the pointer before they use
  // it.
  std::shared_ptr<LanService> open_ok() {
    auto opened = LanService::open(config(), options());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    return opened ? *opened : nullptr;
  }
  test::TempDir dir_;
};

TEST_F(LanServiceTest, SavedSettingsReplaceTheConfiguration) {
  // The blanks and the tab around the name must be gone once it is loaded.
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
  // The three bytes are the ideographic space U+3000, so trimming has to know Unicode white space;
  // an ASCII trim would leave a name that looks blank.
  save("alias", " \xE3\x80\x80 ");
  // An empty value is still a saved row and is not "0", so it reads as on.
  save("auto_accept", "");
  auto service = open_ok();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->alias(), "Configured");
  EXPECT_TRUE(service->auto_accepts());
}

TEST_F(LanServiceTest, RelativeSavedReceiveDirectoryFailsEveryOpen) {
  save("receive_directory", "Downloads");
  // The second attempt shows that a failed open neither repairs nor drops the bad row.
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
  // Each character takes two bytes, so 64 of them fill 128 bytes. Accepting this and refusing one
  // more "x" proves that the limit counts characters, not bytes.
  for (int i = 0; i < 64; ++i) sixty_four += "\xC3\xA9";
  EXPECT_TRUE(service->set_alias(sixty_four));
  EXPECT_EQ(service->alias(), sixty_four);
  LanStatus long_alias = service->set_alias(sixty_four + "x");
  ASSERT_FALSE(long_alias);
  EXPECT_EQ(long_alias.error().text, "设备名需为 1-64 个字符");
  // Trimming comes before the length check, so white space alone counts as an empty name.
  EXPECT_FALSE(service->set_alias(" \t "));
  ASSERT_TRUE(service->set_alias("  x  "));
  EXPECT_EQ(service->alias(), "x");
  // The row holds the trimmed name, the same text that alias() returns.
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
  // The check must not create the directory it was asked about.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
  test::write_file(dir_ / "file", "x");
  LanResult<std::filesystem::path> file = service->set_receive_directory((dir_ / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "Receive directory is not a folder");

  std::filesystem::create_directories(dir_ / "in" / "sub");
  // "in/sub/.." resolves to "in". The setter returns, applies and stores the resolved path, not
  // the text it was given.
  LanResult<std::filesystem::path> set = service->set_receive_directory((dir_ / "in" / "sub" / "..").string());
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(*set, std::filesystem::canonical(dir_ / "in"));
  EXPECT_EQ(service->receive_directory(), *set);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "in" / "sub"));
  std::size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(dir_ / "in"); it != std::filesystem::directory_iterator(); ++it) ++entries;
  // The one entry counted is "sub".
  EXPECT_EQ(entries, 1u);  // the probe file is gone again
  EXPECT_EQ(*service->store()->receive_directory(), std::optional<std::string>(set->string()));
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
  // The configuration turns both flags on again, so false can only come from the saved rows.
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
  // A second start must keep the bound address; a fresh bind to port 0 could have picked another
  // port.
  EXPECT_EQ(service->local_address(), bound);
  EXPECT_EQ(service->local_device().port, bound->port);

  test::TempDir other_dir;
  LanServiceConfig other = config();
  // A data directory of its own leaves the busy port as the only thing the two services compete
  // for.
  other.data_dir = other_dir.path();
  other.port = bound->port;
  auto second = LanService::open(other, options());
  // Opening succeeds even with the port taken, because the port is bound in start().
  ASSERT_TRUE(second);
  LanStatus busy = (*second)->start();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "LAN 接收端未能绑定监听地址");
  service->stop();
  EXPECT_FALSE(service->running());
  EXPECT_TRUE((*second)->start());  // the port is free again
  service->stop();                  // stopping what is stopped changes nothing
}

TEST_F(LanServiceTest, RefreshSendsTheTableEvenWhenEmpty) {
  auto service = open_ok();
  ASSERT_TRUE(service);
  // Subscribing comes before the refresh so that the event has a receiver when it is sent.
  EventChannel::Receiver rx = service->subscribe();
  service->refresh_devices();
  // Waits at most one second, so a missing event fails the test instead of hanging it.
  std::optional<LanEvent> e = rx.next(std::chrono::seconds(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload_json(), "[]");
  // A host name is refused with the invalid address error, even one ending in ".local".
  Result<PeerDevice> host = service->add_manual_device("my-computer.local");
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
  // Holds a reference to the fake and counts into it, so the fake must outlive the service. The
  // test declares it first, which makes it the last to be destroyed.
  struct Registration final : BonjourRegistration {
    explicit Registration(FakeBonjour& owner) : owner_(owner) {}
    void stop() override { ++owner_.stopped; }
    FakeBonjour& owner_;
  };
  // The returned function captures this, so the fake must stay in place while the service can
  // still start discovery.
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
  // Switching off stops the registration at once while the service keeps running.
  EXPECT_EQ(bonjour.stopped, 1);
  EXPECT_EQ(bonjour.started.size(), 1u);
  ASSERT_TRUE(service->set_alias("Renamed"));
  ASSERT_TRUE(service->set_discoverable(true));  // the restart announces the new alias
  // Exactly two entries also show that the rename, made while discovery was off, started nothing.
  EXPECT_EQ(bonjour.started, (std::vector<std::string>{"Configured", "Renamed"}));
  EXPECT_EQ(service->local_device().alias, "Renamed");
  service->stop();
  // One stop came from switching off, the second from stopping the service.
  EXPECT_EQ(bonjour.stopped, 2);
}

}  // namespace
}  // namespace qm::lan
