// The lan_* commands through the command table, between services on
// loopback (discovery off, no interfaces: nothing leaves this machine).

#include "lan_commands/lan_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "base/messages.h"
#include "host/runtime.h"
#include "host/state_store.h"
#include "lan_commands/lan_frame.h"
#include "platform/clipboard.h"
#include "testing/file_dialog_fake.h"
#include "testing/opener_fake.h"
#include "testing/lan_peers.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

namespace fs = std::filesystem;
using fixtures::awaited;

// Waits long enough for a loaded machine; nothing in these tests lets a
// wait run out on purpose.
LanTimings patient_timings() {
  // Starts from the short timings and lengthens two of them. Both stay below the 90 seconds that
  // LanCommands::call allows, so a wait that does run out in the service comes back as an error
  // answer before the test gives up on it.
  LanTimings t = fixtures::short_timings();
  t.approval_wait = std::chrono::seconds(20);
  t.offer_wait = std::chrono::seconds(30);
  return t;
}

struct Answer {
  bool ok = false;
  Json value;         // the answer when ok
  std::string error;  // the rejection text otherwise
};

// Holds writes of the receiving side once `after` bytes of a file went
// through, until released: a transfer that stays in flight for as long as
// the test needs.
struct WriteHold {
  // Guards the fields below: the receiving side enters write() on its own thread while the test
  // arms, waits and releases from another.
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t after = 0;
  // Counts from construction and is not reset by arm() or release(), so `after` is a mark on the
  // running total and the final value shows how much was written over the whole life of the hold.
  std::uint64_t written = 0;
  bool armed = false;
  bool holding = false;

  ssize_t write(int fd, const void* data, std::size_t size) {
    std::unique_lock lock(mutex);
    // The mark is checked before the write, so the piece that crosses it still goes through whole
    // and the next one is held. With after = 100 and pieces of 60 bytes the total goes 0, 60, 120,
    // and the third write waits.
    if (armed && written >= after) {
      holding = true;
      changed.notify_all();
      // Waiting for `armed` to fall, under the same mutex that release() takes, means a release
      // that comes early is not lost.
      changed.wait(lock, [&] { return !armed; });
      holding = false;
    }
    // The lock is dropped for the real write, so a slow disk does not keep the test from calling
    // arm() or release().
    lock.unlock();
    ssize_t n = ::write(fd, data, size);
    lock.lock();
    // A failed write returns -1, which as an unsigned number would wreck the total, so only
    // positive results are added.
    if (n > 0) written += static_cast<std::uint64_t>(n);
    return n;
  }
  void arm(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    armed = true;
    after = bytes;
  }
  bool wait_holding() {
    std::unique_lock lock(mutex);
    // Returns false after 60 seconds if no write was ever held, so a transfer that stalls too
    // early fails the test and does not hang it.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return holding; });
  }
  void release() {
    {
      // The inner block gives the lock back before the notification, so a woken writer can take it
      // at once. Later writes pass freely until arm() is called again.
      std::lock_guard lock(mutex);
      armed = false;
    }
    changed.notify_all();
  }
};

// A clipboard holding a scripted file list; remembers what was put there.
struct FakeClipboard final : platform::Clipboard {
  Result<std::vector<fs::path>> read_files() override {
    // Commands may reach the clipboard from a runtime thread, hence the lock; tests touch `files`
    // and `supported` directly, between commands that have already answered.
    std::lock_guard lock(mutex);
    if (!supported) return fail(platform::kClipboardUnsupported);
    return files;
  }
  Status write_file(const fs::path& file) override {
    std::lock_guard lock(mutex);
    if (!supported) return fail(platform::kClipboardUnsupported);
    // Replaces the list and does not add to it, so after a copy the clipboard holds exactly one
    // file.
    files = {file};
    return {};
  }
  std::mutex mutex;
  bool supported = true;
  std::vector<fs::path> files;
};

// One client's LAN side as the shell manages it: the transfer state (the
// service opens on first use) and the command workers, on loopback.
struct Device {
  // Builds the folders and the configuration but does not open the service. That is left to the
  // first use of `state`, which lets a test spoil the data directory before anything reads it.
  explicit Device(std::string alias, WriteHold* hold = nullptr) {
    inbox = dir / "inbox";
    fs::create_directories(inbox);
    fs::create_directories(dir / "data");
    LanServiceConfig config;
    config.alias = std::move(alias);
    config.data_dir = dir / "data";
    config.receive_dir = inbox;
    // Port 0 has the system choose a free port, so two devices can run side by side; the real one
    // is read from local_address() after the start.
    config.port = 0;
    config.discoverable = false;
    LanServiceOptions options;
    options.timings = patient_timings();
    options.bind_address = "127.0.0.1";
    // A successful but empty list, not an error: the device then reports no address of its own and
    // a subnet scan has nothing to visit.
    options.interfaces = [] { return LanResult<std::vector<LocalInterface>>(std::vector<LocalInterface>{}); };
    if (hold) {
      // The hold is captured as a bare pointer, so it must outlive this device. A test declares it
      // before the device, which makes it the later of the two to be destroyed.
      options.receiver.write = [hold](int fd, const void* d, std::size_t n) { return hold->write(fd, d, n); };
    }
    state = std::make_shared<LanTransferState>(config, options);
    store->manage(state);
    // The explicit type argument hands the fake over as the interface, not under the fake's own
    // type; the same holds for the two lines after it.
    store->manage<platform::FileDialog>(dialog);
    store->manage<platform::Opener>(opener);
    store->manage<platform::Clipboard>(clipboard);
  }
  ~Device() {
    // Stops the service while the members are still whole, since the body of a destructor runs
    // before they are destroyed. A service that cannot be opened has nothing to stop.
    if (auto opened = state->service()) (*opened)->stop();
  }

  std::shared_ptr<LanService> service() {
    auto opened = state->service();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(opened);
    return *opened;
  }
  // Must come before wait_for(), which dereferences `events`, and before the action whose event is
  // wanted. A second call replaces the receiver, and with it whatever the old one still held.
  void subscribe() { events.emplace(service()->subscribe()); }
  // Returns the next event of `kind` and throws away those of other kinds on the way, so waits
  // must be written in the order the events come. The end time is fixed at the start: a stream of
  // other events cannot stretch the wait.
  std::optional<LanEvent> wait_for(LanEventKind kind, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The clock moves on between the loop's check and this line, so `left` can reach zero or
      // less; one millisecond is the least that is passed on.
      std::optional<LanEvent> e = events->next(std::max(left, std::chrono::milliseconds(1)));
      if (e && e->kind == kind) return e;
    }
    return std::nullopt;
  }
  // Needs a started service, as the optional address is dereferenced.
  std::string address() { return service()->local_address()->text(); }
  const std::string& fp() { return service()->fingerprint(); }

  // Declared first and so destroyed last: the folders are still there while the state and the
  // service behind it go away.
  qm::test::TempDir dir;
  fs::path inbox;
  std::shared_ptr<LanTransferState> state;
  std::shared_ptr<host::StateStore> store = std::make_shared<host::StateStore>();
  std::optional<EventChannel::Receiver> events;
  std::shared_ptr<platform::FakeFileDialog> dialog = std::make_shared<platform::FakeFileDialog>();
  std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
};

// Runs commands the way the shell does: a call goes through the table to the runtime, and its
// reply frame is parsed back into an Answer. Tests hold their devices as locals, which are gone
// before this fixture shuts the runtime down.
class LanCommands : public testing::Test {
 protected:
  LanCommands() : runtime_(1, 2) { register_lan_commands(table_); }
  ~LanCommands() override { runtime_.shutdown(); }

  std::future<Answer> call_async(Device& device, std::string cmd, Json args = Json::object()) {
    // The promise is shared because the responder's callback outlives this function, and because a
    // promise itself cannot be copied along with a callback.
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    host::Invoke call;
    call.cmd = std::move(cmd);
    call.args = std::move(args);
    call.window = "main";
    call.state = device.store;
    call.responder = host::Responder(1, [promise](std::string frame) {
      Json parsed = *parse_json_strict(frame);
      Answer a;
      // A frame without "ok" counts as a refusal, so an unexpected shape shows up as a failed
      // answer.
      a.ok = parsed.value("ok", false);
      if (a.ok) a.value = parsed["value"];
      else a.error = parsed.value("error", "");
      // A promise takes one value; a second reply to the same call would throw here.
      promise->set_value(std::move(a));
    });
    EXPECT_TRUE(table_.dispatch(call, runtime_));
    return answer;
  }
  Answer call(Device& device, std::string cmd, Json args = Json::object()) {
    std::future<Answer> answer = call_async(device, std::move(cmd), std::move(args));
    // The limit lies above the service's own waits in patient_timings(), so a command that is
    // merely refused late still gets its answer through.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    return answer.get();
  }
  // Starts both services and lets `a` list `b` by its loopback address.
  void introduce(Device& a, Device& b) {
    // Both services must run before b.address() is read below. An ASSERT that fails in this
    // helper, or in pair(), returns from the helper alone and not from the calling test.
    ASSERT_TRUE(call(a, "lan_start").ok);
    ASSERT_TRUE(call(b, "lan_start").ok);
    Answer added = call(a, "lan_add_manual_device", {{"addr", b.address()}});
    ASSERT_TRUE(added.ok) << added.error;
  }
  // `a` pairs with `b`, whose user accepts by command.
  void pair(Device& a, Device& b) {
    b.subscribe();
    // Asynchronous because lan_pair does not answer until the other side has. The subscription one
    // line up comes first, so that the request cannot slip by unseen.
    std::future<Answer> pairing = call_async(a, "lan_pair", {{"fingerprint", b.fp()}});
    std::optional<LanEvent> asked = b.wait_for(LanEventKind::kPair);
    ASSERT_TRUE(asked);
    // The id inside the event is what ties the answer to the waiting request; the fingerprint is
    // not used for that.
    std::string request = std::get<ApprovalRequest>(asked->payload).request_id;
    Answer accepted = call(b, "lan_respond_pair", {{"request", request}, {"accept", true}});
    ASSERT_TRUE(accepted.ok) << accepted.error;
    Answer paired = pairing.get();
    ASSERT_TRUE(paired.ok) << paired.error;
    EXPECT_EQ(paired.value, Json(nullptr));
  }

  host::Runtime runtime_;
  host::CommandTable table_;
};

// A success is turned into text starting with "(ok)", which matches no expected error, so a
// comparison fails and prints the answer that came instead.
std::string error_of(const Answer& answer) { return answer.ok ? "(ok) " + dump_json(answer.value) : answer.error; }

// ---- The frame ----

TEST_F(LanCommands, ArgumentErrorsNameTheArgumentAndWhatItMustBe) {
  Device a("Alpha");
  struct Case {
    const char* cmd;
    Json args;
    std::string text;
  };
  // The cases cover a missing argument, one of the wrong type, and one missing inside an object,
  // which is named by its path "settings.discoverable". The payload of lan_respond_sync is
  // required even for a refusal. The whole text is compared, so the order of the JSON keys counts
  // too.
  const Case cases[] = {
      {"lan_add_manual_device", Json::object(), R"({"key":"native.argumentMissing","values":{"name":{"literal":"addr"}}})"},
      {"lan_respond_sync", {{"request", "r"}, {"accept", false}}, R"({"key":"native.argumentMissing","values":{"name":{"literal":"payload"}}})"},
      {"lan_pair", {{"fingerprint", 5}}, R"({"key":"native.argumentInvalid","values":{"expected":"native.argumentKindText","name":{"literal":"fingerprint"}}})"},
      {"lan_update_settings", {{"settings", {{"alias", "x"}}}}, R"({"key":"native.argumentMissing","values":{"name":{"literal":"settings.discoverable"}}})"},
      {"lan_respond_incoming", {{"task", "t"}, {"accept", "yes"}}, R"({"key":"native.argumentInvalid","values":{"expected":"native.argumentKindBoolean","name":{"literal":"accept"}}})"},
  };
  for (const Case& c : cases) {
    Answer answer = call(a, c.cmd, c.args);
    EXPECT_EQ(error_of(answer), c.text) << c.cmd;
  }
  // Nothing was opened for a call rejected by its arguments... and an
  // optional argument may be absent.
  Answer without_path = call(a, "lan_delete_file", {{"id", "none"}});
  // No history row has this id, so the call also shows that deleting an absent entry is not an
  // error.
  EXPECT_TRUE(without_path.ok) << without_path.error;
}

TEST(LanErrorKeys, EveryKindHasItsKey) {
  const std::pair<LanErrorKind, const char*> table[] = {
      {LanErrorKind::kInvalidText, "native.lanInvalidText"},
      {LanErrorKind::kTextUnsupported, "native.lanTextUnsupported"},
      {LanErrorKind::kUnimplemented, "native.lanNotImplemented"},
      {LanErrorKind::kIo, "native.lanError"},
      {LanErrorKind::kJson, "native.lanError"},
      {LanErrorKind::kSqlite, "native.lanError"},
      {LanErrorKind::kHttp, "native.lanError"},
      {LanErrorKind::kInvalidPath, "native.lanError"},
      {LanErrorKind::kUntrusted, "native.lanError"},
      {LanErrorKind::kRejected, "native.lanRejected"},
      {LanErrorKind::kCanceled, "native.lanError"},
      {LanErrorKind::kChecksumMismatch, "native.lanError"},
      {LanErrorKind::kProtocol, "native.lanError"},
      {LanErrorKind::kConfig, "native.lanError"},
  };
  for (const auto& [kind, key] : table) {
    // Every text field is filled, so any of it leaking into the key would break the exact
    // comparison below.
    LanError error{kind, "详情", "a", "b"};
    EXPECT_EQ(lan_error_key(error), key) << error.debug();
    // The error's own text stays in the log.
    EXPECT_EQ(to_error(error).key, key);
  }
}

TEST_F(LanCommands, AServiceThatCannotOpenIsRetriedByTheNextCommand) {
  Device a("Alpha");
  // The data directory's place is taken by a file: the store cannot open.
  fs::remove(a.dir / "data");
  { std::ofstream(a.dir / "data") << "x"; }
  // Two different commands fail in the same way before the folder is repaired. The success
  // afterwards, on the same Device, shows that the failed opening was not remembered.
  EXPECT_EQ(error_of(call(a, "lan_get_settings")), "native.lanError");
  EXPECT_EQ(error_of(call(a, "lan_start")), "native.lanError");
  fs::remove(a.dir / "data");
  fs::create_directories(a.dir / "data");
  Answer settings = call(a, "lan_get_settings");
  ASSERT_TRUE(settings.ok) << settings.error;
  // The store is brand new at this point, so the alias can only come from the configuration.
  EXPECT_EQ(settings.value["alias"], "Alpha");
}

// ---- Start and stop ----

TEST_F(LanCommands, StartAndStopAreRepeatableAndSettingsWorkWhileStopped) {
  Device a("Alpha");
  Answer settings = call(a, "lan_get_settings");
  ASSERT_TRUE(settings.ok) << settings.error;
  // Reading the settings opened the service without starting it: open and running are separate
  // states.
  EXPECT_FALSE(a.service()->running());
  ASSERT_TRUE(call(a, "lan_start").ok);
  std::optional<Endpoint> first = a.service()->local_address();
  ASSERT_TRUE(first);
  ASSERT_TRUE(call(a, "lan_start").ok);  // running: nothing changes
  // The whole endpoint is compared, port included. As the configured port is 0, a listener that
  // had been closed and opened again would normally have come back on another port.
  EXPECT_EQ(a.service()->local_address(), first);
  EXPECT_EQ(call(a, "lan_stop").value, Json(nullptr));
  EXPECT_EQ(call(a, "lan_stop").value, Json(nullptr));
  EXPECT_FALSE(a.service()->running());
  ASSERT_TRUE(call(a, "lan_start").ok);
  EXPECT_TRUE(a.service()->running());
}

// ---- Local device and settings ----

TEST_F(LanCommands, LocalDeviceShowsTheConfiguredAliasAndNoAddressWithoutInterfaces) {
  Device a("Alpha");
  Answer device = call(a, "lan_get_local_device");
  ASSERT_TRUE(device.ok) << device.error;
  EXPECT_EQ(device.value["alias"], "Alpha");
  EXPECT_EQ(device.value["fingerprint"], a.fp());
  EXPECT_EQ(device.value["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(device.value["deviceType"], "desktop");
  // The service is bound to loopback, yet no address is shown: it is looked for among the
  // interfaces, and the list given to this device is empty.
  EXPECT_EQ(device.value["ip"], Json(nullptr));
}

// Starts from a complete and valid set, because the object form is refused when a member is
// missing, and lets `change` alter what the test is about. The save directory is the one already
// in use, so by default it counts as unchanged.
Json settings_with(const Device& device, std::function<void(Json&)> change) {
  Json s{{"alias", "Alpha"},       {"discoverable", false},
         {"acceptIncoming", true}, {"autoAcceptTrusted", false},
         {"defaultSaveDir", device.inbox.string()}, {"maxConcurrent", 2}};
  change(s);
  return Json{{"settings", s}};
}

TEST_F(LanCommands, UpdateSettingsStoresTrimmedAliasAndAnswersWhatWasSent) {
  Device a("Alpha");
  Answer updated = call(a, "lan_update_settings", settings_with(a, [](Json& s) {
                          s["alias"] = "  Desk one  ";
                          s["maxConcurrent"] = 0;
                          s["autoAcceptTrusted"] = true;
                          s["acceptIncoming"] = false;
                        }));
  ASSERT_TRUE(updated.ok) << updated.error;
  // The answer repeats the alias with its blanks, while the stored and active one is trimmed. The
  // limit is different: 0 is raised to 1 in the answer itself.
  EXPECT_EQ(updated.value["alias"], "  Desk one  ");
  EXPECT_EQ(updated.value["maxConcurrent"], 1);
  EXPECT_EQ(a.service()->alias(), "Desk one");
  // The first dereference takes the store's result and what remains is an optional, empty when the
  // setting was never written. Booleans are kept as the texts "1" and "0".
  EXPECT_EQ(*a.service()->store()->setting("alias"), std::optional<std::string>("Desk one"));
  EXPECT_EQ(*a.service()->store()->setting("auto_accept"), std::optional<std::string>("1"));
  EXPECT_EQ(*a.service()->store()->setting("accept_incoming"), std::optional<std::string>("0"));
  // The directory sent back unchanged is neither tested nor stored.
  EXPECT_EQ(*a.service()->store()->receive_directory(), std::nullopt);
  Answer settings = call(a, "lan_get_settings");
  EXPECT_EQ(settings.value["alias"], "Desk one");
  EXPECT_EQ(settings.value["autoAcceptTrusted"], true);
  EXPECT_EQ(settings.value["acceptIncoming"], false);
  // The array form carries the same six values.
  Answer as_array = call(a, "lan_update_settings",
                         {{"settings", Json::array({"Desk two", false, true, false, a.inbox.string(), 3})}});
  ASSERT_TRUE(as_array.ok) << as_array.error;
  // The alias is the first element of the array; seeing it arrive shows that the values were taken
  // by position, without names.
  EXPECT_EQ(a.service()->alias(), "Desk two");
}

TEST_F(LanCommands, AliasLengthCountsCharactersNotBytes) {
  Device a("Alpha");
  std::string chars64;
  // This character takes three bytes in UTF-8, so 64 of them make 192 bytes. The limit is 64
  // characters: this alias passes and the same one with a 65th is refused.
  for (int i = 0; i < 64; ++i) chars64 += "名";
  Answer ok = call(a, "lan_update_settings", settings_with(a, [&](Json& s) { s["alias"] = chars64; }));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(a.service()->alias(), chars64);
  Answer long_one =
      call(a, "lan_update_settings", settings_with(a, [&](Json& s) { s["alias"] = chars64 + "名"; }));
  EXPECT_EQ(error_of(long_one), "native.lanError");
  // Blanks and a line break trim down to nothing, and an empty alias is refused. After both
  // refusals the last good alias is still in force.
  Answer blank = call(a, "lan_update_settings", settings_with(a, [&](Json& s) { s["alias"] = " \n "; }));
  EXPECT_EQ(error_of(blank), "native.lanError");
  EXPECT_EQ(a.service()->alias(), chars64);
}

TEST_F(LanCommands, AReceiveDirectoryMustExistBeAFolderAndBeWritable) {
  Device a("Alpha");
  fs::path file = a.dir / "plain.txt";
  { std::ofstream(file) << "x"; }
  // One value for each way to fail: not absolute, empty, not a folder, not there.
  for (const std::string& bad : {std::string("relative/dir"), std::string(""), file.string(),
                                 (a.dir / "missing").string()}) {
    Answer answer = call(a, "lan_update_settings", settings_with(a, [&](Json& s) {
                           s["defaultSaveDir"] = bad;
                           // The alias itself is valid and is sent along so that a partly applied
                           // update would show: a refused directory must hold back the other
                           // settings too.
                           s["alias"] = "Changed";
                         }));
    EXPECT_EQ(error_of(answer), "native.lanSaveDirectoryFailed") << bad;
    EXPECT_EQ(a.service()->alias(), "Alpha") << "nothing else changes";
    EXPECT_EQ(a.service()->receive_directory(), a.inbox);
  }
  if (::geteuid() != 0) {  // root writes anywhere
    fs::path locked = a.dir / "locked";
    fs::create_directories(locked);
    // Read and execute let the folder be resolved and listed, so what fails is the test for
    // writing.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    Answer answer = call(a, "lan_update_settings", settings_with(a, [&](Json& s) { s["defaultSaveDir"] = locked.string(); }));
    EXPECT_EQ(error_of(answer), "native.lanSaveDirectoryFailed");
    // Full rights are given back so that the temporary directory can be removed at the end.
    fs::permissions(locked, fs::perms::owner_all);
  }
  // A new folder, given through a link: its canonical form is kept.
  fs::create_directories(a.dir / "real");
  fs::create_directory_symlink(a.dir / "real", a.dir / "link");
  Answer moved = call(a, "lan_update_settings", settings_with(a, [&](Json& s) {
                        s["defaultSaveDir"] = (a.dir / "link").string();
                      }));
  ASSERT_TRUE(moved.ok) << moved.error;
  // The expected path is made canonical as well, since the temporary directory may itself be
  // reached through a link.
  fs::path real = fs::canonical(a.dir / "real");
  EXPECT_EQ(moved.value["defaultSaveDir"], real.string());
  EXPECT_EQ(call(a, "lan_get_settings").value["defaultSaveDir"], real.string());
  EXPECT_EQ(*a.service()->store()->receive_directory(), std::optional<std::string>(real.string()));
  // The check for writing may create something in the folder for a moment; nothing of it may stay.
  for (const auto& entry : fs::directory_iterator(real)) ADD_FAILURE() << "left behind: " << entry.path();
}

// ---- Discovery ----

TEST_F(LanCommands, ManualAddTakesAddressesNeverHostNames) {
  Device a("Alpha"), b("Beta");
  ASSERT_TRUE(call(a, "lan_start").ok);
  ASSERT_TRUE(call(b, "lan_start").ok);
  a.subscribe();
  // The blanks around the address are put there to be trimmed, as a pasted address often has them.
  Answer added = call(a, "lan_add_manual_device", {{"addr", "  " + b.address() + " "}});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.value["fingerprint"], b.fp());
  EXPECT_EQ(added.value["alias"], "Beta");
  EXPECT_EQ(added.value["address"], "127.0.0.1");
  EXPECT_EQ(added.value["trusted"], false);
  std::optional<LanEvent> listed = a.wait_for(LanEventKind::kDevices);
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::get<std::vector<PeerDevice>>(listed->payload).size(), 1u);

  // Read while B is running, because the port is needed again after B has stopped.
  std::string port = std::to_string(b.service()->local_address()->port);
  // The name would lead to the very same listener and the port is right, so the refusal is about
  // the form alone. Below, a numeric address with nobody listening passes that check and gets a
  // different key.
  EXPECT_EQ(error_of(call(a, "lan_add_manual_device", {{"addr", "localhost:" + port}})), "native.lanInvalidAddress");
  EXPECT_EQ(error_of(call(a, "lan_add_manual_device", {{"addr", "peer.local"}})), "native.lanInvalidAddress");
  // Nothing listens there any more: the user is told so.
  ASSERT_TRUE(call(b, "lan_stop").ok);
  EXPECT_EQ(error_of(call(a, "lan_add_manual_device", {{"addr", "127.0.0.1:" + port}})), "native.lanUnreachable");
}

TEST_F(LanCommands, RefreshRepublishesTheListAndScanWithoutInterfacesEndsAtOnce) {
  Device a("Alpha");
  a.subscribe();
  // The service has not been started here: the list is published all the same.
  EXPECT_EQ(call(a, "lan_refresh_devices").value, Json(nullptr));
  ASSERT_TRUE(a.wait_for(LanEventKind::kDevices));
  Answer scanned = call(a, "lan_scan_subnet");
  ASSERT_TRUE(scanned.ok) << scanned.error;
  EXPECT_EQ(scanned.value, Json(nullptr));
}

// ---- Pairing, sync, trust ----

TEST_F(LanCommands, PairingByCommandTrustsBothSides) {
  Device a("Alpha"), b("Beta");
  introduce(a, b);
  // Subscribed after introduce(), which lists B while it is still untrusted, so that the list read
  // below is the one published once the pairing is done.
  a.subscribe();
  pair(a, b);
  std::optional<LanEvent> listed = a.wait_for(LanEventKind::kDevices);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::get<std::vector<PeerDevice>>(listed->payload).at(0).trusted);

  Answer on_a = call(a, "lan_list_trusted");
  ASSERT_EQ(on_a.value.size(), 1u);
  EXPECT_EQ(on_a.value[0]["fingerprint"], b.fp());
  EXPECT_EQ(on_a.value[0]["alias"], "Beta");
  // The paired device is set to auto-accept in its own entry, although the "autoAcceptTrusted"
  // setting was never turned on in this test.
  EXPECT_EQ(on_a.value[0]["autoAccept"], true);
  EXPECT_EQ(on_a.value[0]["platform"], Json(nullptr));
  Answer on_b = call(b, "lan_list_trusted");
  ASSERT_EQ(on_b.value.size(), 1u);
  EXPECT_EQ(on_b.value[0]["fingerprint"], a.fp());

  EXPECT_EQ(call(a, "lan_unpair", {{"fingerprint", b.fp()}}).value, Json(nullptr));
  // Unpairing a device that is no longer trusted gives the same answer as the first time.
  EXPECT_EQ(call(a, "lan_unpair", {{"fingerprint", b.fp()}}).value, Json(nullptr));
  EXPECT_EQ(call(a, "lan_list_trusted").value, Json::array());
}

TEST_F(LanCommands, PairingRefusalsAndUnknownRequests) {
  Device a("Alpha"), b("Beta");
  introduce(a, b);
  b.subscribe();
  std::future<Answer> pairing = call_async(a, "lan_pair", {{"fingerprint", b.fp()}});
  std::optional<LanEvent> asked = b.wait_for(LanEventKind::kPair);
  ASSERT_TRUE(asked);
  std::string request = std::get<ApprovalRequest>(asked->payload).request_id;
  EXPECT_TRUE(call(b, "lan_respond_pair", {{"request", request}, {"accept", false}}).ok);
  EXPECT_EQ(error_of(pairing.get()), "native.lanRejected");
  // The first answer used the request up, so a later "accept" cannot turn the refusal around; the
  // trusted list on A stays empty.
  EXPECT_EQ(error_of(call(b, "lan_respond_pair", {{"request", request}, {"accept", true}})), "native.lanError");
  EXPECT_EQ(call(a, "lan_list_trusted").value, Json::array());
  // A fingerprint that differs only in letter case is not the device.
  std::string flipped = b.fp();
  for (char& c : flipped) {
    unsigned char u = static_cast<unsigned char>(c);
    // Swaps the case of each letter and leaves digits alone. The character goes through unsigned
    // char because the <cctype> functions are undefined for negative values.
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  // A fingerprint made of digits alone would come out unchanged, and the refusal below would then
  // prove nothing.
  ASSERT_NE(flipped, b.fp());
  EXPECT_EQ(error_of(call(a, "lan_pair", {{"fingerprint", flipped}})), "native.lanError");
  EXPECT_EQ(error_of(call(b, "lan_respond_sync", {{"request", "nope"}, {"accept", false}, {"payload", ""}})),
            "native.lanError");
}

// Commands that wait for a person — the peer's user, or this one at a
// file dialog — hold no thread while they wait: more of them than the
// runtime has threads are open at once, and the quick commands, those of
// the store included, still answer.
TEST_F(LanCommands, WaitsForPeopleHoldNoThread) {
  Device a("Alpha"), b("Beta");
  introduce(a, b);
  b.subscribe();
  // Dialogs opened from here on stay open until answer_open() is called, near the end of the test.
  a.dialog->keep_open();
  std::vector<std::future<Answer>> pairings;
  // As many as B keeps waiting from one address.
  for (std::size_t i = 0; i < kMaxPendingPerPeer; ++i) {
    pairings.push_back(call_async(a, "lan_pair", {{"fingerprint", b.fp()}}));
  }
  std::vector<std::string> requests;
  // One event is taken per pairing. The ids are kept because each waiting request must be answered
  // by its own.
  for (std::size_t i = 0; i < kMaxPendingPerPeer; ++i) {
    std::optional<LanEvent> asked = b.wait_for(LanEventKind::kPair);
    ASSERT_TRUE(asked);
    requests.push_back(std::get<ApprovalRequest>(asked->payload).request_id);
  }
  std::future<Answer> files = call_async(a, "lan_pick_files");
  std::future<Answer> folder = call_async(a, "lan_pick_save_directory");
  // No event tells that a dialog has opened, so the count is polled every 5 ms for at most 10
  // seconds. The ASSERT after the loop tells success from a run-out clock.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       a.dialog->open_count() < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(a.dialog->open_count(), 2u);

  for (const char* quick : {"lan_list_trusted", "lan_get_settings", "lan_list_transfers"}) {
    std::future<Answer> answer = call_async(a, quick);
    // Asynchronous with a 10 second limit, well under the 90 of call(), so a runtime whose threads
    // are all taken is noticed quickly.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << quick;
    EXPECT_TRUE(answer.get().ok) << quick;
  }
  // A wait of zero just asks for the state. The pairings must still be open at this point,
  // otherwise the quick commands ran on threads that had already been freed.
  for (auto& pairing : pairings) EXPECT_EQ(pairing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(files.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  for (const std::string& request : requests) {
    EXPECT_TRUE(call(b, "lan_respond_pair", {{"request", request}, {"accept", false}}).ok);
  }
  for (auto& pairing : pairings) EXPECT_EQ(error_of(pairing.get()), "native.lanRejected");
  // Both dialogs end without a choice, and the two commands report that differently: no files is
  // an empty array, no folder is null.
  a.dialog->answer_open();
  EXPECT_EQ(files.get().value, Json::array());
  EXPECT_EQ(folder.get().value, Json(nullptr));
}

TEST_F(LanCommands, SyncHandsThePayloadToAPairedDeviceOnly) {
  Device a("Alpha"), b("Beta");
  introduce(a, b);
  // Not paired: refused on B's side without asking its user.
  b.subscribe();
  EXPECT_EQ(error_of(call(a, "lan_sync_pull", {{"fingerprint", b.fp()}})), "native.lanRejected");
  // That no event comes can only be shown by letting the wait run out, hence 300 ms in place of
  // the default 20 seconds.
  EXPECT_EQ(b.wait_for(LanEventKind::kSync, std::chrono::milliseconds(300)), std::nullopt);

  pair(a, b);
  std::future<Answer> pulling = call_async(a, "lan_sync_pull", {{"fingerprint", b.fp()}});
  std::optional<LanEvent> asked = b.wait_for(LanEventKind::kSync);
  ASSERT_TRUE(asked);
  const std::string payload = R"({"subscriptions":[{"url":"https://example.invalid/s?token=1"}]})";
  Answer answered = call(b, "lan_respond_sync",
                         {{"request", std::get<ApprovalRequest>(asked->payload).request_id},
                          {"accept", true},
                          {"payload", payload}});
  ASSERT_TRUE(answered.ok) << answered.error;
  Answer pulled = pulling.get();
  ASSERT_TRUE(pulled.ok) << pulled.error;
  // The payload is compared as one JSON string: it crosses as text, character for character, and
  // is not turned into an object on the way.
  EXPECT_EQ(pulled.value, payload);

  // A second pull asks B's user again; neither the pairing nor the earlier consent answers for it.
  pulling = call_async(a, "lan_sync_pull", {{"fingerprint", b.fp()}});
  asked = b.wait_for(LanEventKind::kSync);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(call(b, "lan_respond_sync", {{"request", std::get<ApprovalRequest>(asked->payload).request_id},
                                           {"accept", false},
                                           {"payload", ""}})
                  .ok);
  EXPECT_EQ(error_of(pulling.get()), "native.lanRejected");
}

// ---- Texts and history ----

TEST_F(LanCommands, TextsAreCheckedSentAndShownOnBothSides) {
  Device a("Alpha"), b("Beta");
  introduce(a, b);
  pair(a, b);
  // Blanks only, a zero byte in the middle (the length 3 keeps it in the string), and one byte
  // over the limit: 65537, where 65536 is accepted further down.
  for (const std::string& bad : {std::string(" \n\t "), std::string("a\0b", 3), std::string(65537, 'x')}) {
    EXPECT_EQ(error_of(call(a, "lan_send_text", {{"fingerprint", b.fp()}, {"text", bad}})), "native.lanInvalidText");
  }
  // The right length for a fingerprint, but no known device has it, so the error differs from the
  // one for a bad text.
  EXPECT_EQ(error_of(call(a, "lan_send_text", {{"fingerprint", std::string(64, 'A')}, {"text", "hi"}})),
            "native.lanError");

  Answer sent = call(a, "lan_send_text", {{"fingerprint", b.fp()}, {"text", "你好吗"}});
  ASSERT_TRUE(sent.ok) << sent.error;
  // The size is in bytes: three characters of three UTF-8 bytes each make 9.
  EXPECT_EQ(sent.value["size"], 9);
  EXPECT_EQ(sent.value["fileName"], "");
  EXPECT_EQ(sent.value["savePath"], Json(nullptr));
  EXPECT_EQ(sent.value["direction"], "send");
  EXPECT_EQ(sent.value["peerFingerprint"], b.fp());
  Answer big = call(a, "lan_send_text", {{"fingerprint", b.fp()}, {"text", std::string(65536, 'y')}});
  ASSERT_TRUE(big.ok) << big.error;

  // Both within a second or two: the order inside one second is by id.
  Answer on_b = call(b, "lan_get_conversation", {{"fingerprint", a.fp()}});
  ASSERT_TRUE(on_b.ok);
  ASSERT_EQ(on_b.value.size(), 2u);
  // A set is compared because both texts may end within the same second, and their order would
  // then hang on ids the test does not know.
  std::set<std::string> texts;
  for (const Json& row : on_b.value) {
    texts.insert(row["text"].get<std::string>());
    EXPECT_EQ(row["direction"], "receive");
    EXPECT_EQ(row["peerFingerprint"], a.fp());
  }
  EXPECT_EQ(texts, (std::set<std::string>{"你好吗", std::string(65536, 'y')}));
  EXPECT_EQ(call(a, "lan_get_conversation", {{"fingerprint", b.fp()}}).value.size(), 2u);
  EXPECT_EQ(call(a, "lan_get_conversation", {{"fingerprint", "nobody"}}).value, Json::array());
  Answer history = call(a, "lan_get_history");
  ASSERT_EQ(history.value.size(), 2u);
  // Newest first, and "greater or equal" because times are whole seconds and the two may be the
  // same.
  EXPECT_GE(history.value[0]["finishedAt"].get<std::int64_t>(), history.value[1]["finishedAt"].get<std::int64_t>());
  EXPECT_EQ(call(a, "lan_clear_history").value, Json(nullptr));
  EXPECT_EQ(call(a, "lan_get_history").value, Json::array());
  EXPECT_EQ(call(a, "lan_list_trusted").value.size(), 1u);  // trust stays
}

// Makes a finished one-byte transfer with the peer "FP", the name under which lan_get_conversation
// finds it. The file name is taken from `path` before it is moved from: a braced list is evaluated
// from left to right, so the order of these members matters.
HistoryRecord transfer_row(std::string id, std::string direction, std::string path, std::int64_t at) {
  return HistoryRecord{std::move(id), std::move(direction), "Beta", "FP", fs::path(path).filename().string(), 1,
                       "COMPLETED", at, std::move(path), std::nullopt};
}

TEST_F(LanCommands, HistoryKeepsTheNewest200AndConversationTheNewest500OldestFirst) {
  Device a("Alpha");
  auto store = a.service()->store();
  for (int i = 0; i < 600; ++i) {
    char id[16];
    // Three digits with leading zeros make the order of the ids as text the same as their order as
    // numbers.
    std::snprintf(id, sizeof id, "t%03d", i);
    // i / 2 puts two rows into each second: t598 and t599 both end at 1299. Time alone therefore
    // does not settle the order, and the id has to.
    ASSERT_TRUE(store->insert_transfer(transfer_row(id, "receive", "/x/" + std::string(id), 1000 + i / 2)));
  }
  Answer history = call(a, "lan_get_history");
  ASSERT_EQ(history.value.size(), 200u);
  // Newest first, and the higher id first within second 1299. The 200 rows kept are t599 down to
  // t400.
  EXPECT_EQ(history.value[0]["id"], "t599");
  EXPECT_EQ(history.value[199]["id"], "t400");
  Answer conversation = call(a, "lan_get_conversation", {{"fingerprint", "FP"}});
  ASSERT_EQ(conversation.value.size(), 500u);
  // The newest 500 of 600 are t100 to t599, turned round so that the oldest leads. t100 and t101
  // share second 1050 and stand in rising order of id.
  EXPECT_EQ(conversation.value[0]["id"], "t100");
  EXPECT_EQ(conversation.value[1]["id"], "t101");  // same second: by id
  EXPECT_EQ(conversation.value[499]["id"], "t599");
}

TEST_F(LanCommands, DeleteFileRemovesOnlyTheEntrysOwnFileInsideTheReceiveDirectory) {
  Device a("Alpha");
  auto store = a.service()->store();
  auto put = [&](const std::string& id, const fs::path& path) {
    ASSERT_TRUE(store->insert_transfer(transfer_row(id, "receive", path.string(), 1000)));
  };
  auto listed = [&](const std::string& id) {
    for (const Json& row : call(a, "lan_get_history").value) {
      if (row["id"] == id) return true;
    }
    return false;
  };
  fs::path kept = a.inbox / "kept.txt";
  fs::path gone = a.inbox / "gone.txt";
  { std::ofstream(kept) << "k"; }
  { std::ofstream(gone) << "g"; }
  put("kept", kept);
  put("gone", gone);

  // A path the entry does not name, another entry's file, a relative path:
  // refused, nothing deleted.
  for (const std::string& path : {kept.string(), std::string("kept.txt"), (a.inbox / "other").string()}) {
    EXPECT_EQ(error_of(call(a, "lan_delete_file", {{"id", "gone"}, {"path", path}})), "native.lanFileUnavailable")
        << path;
  }
  EXPECT_TRUE(fs::exists(kept));
  // A refused deletion leaves the row as well as the file.
  EXPECT_TRUE(listed("gone"));

  // Outside the receive directory (a sent file is the user's own).
  fs::path outside = a.dir / "mine.txt";
  { std::ofstream(outside) << "m"; }
  // The row names this file exactly, so it passes that test, and the refusal comes from where the
  // file lies.
  put("sent", outside);
  EXPECT_EQ(error_of(call(a, "lan_delete_file", {{"id", "sent"}, {"path", outside.string()}})),
            "native.lanFileUnavailable");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(listed("sent"));

  // A link put in the file's place, and a linked folder leading out.
  fs::path link = a.inbox / "link.txt";
  fs::create_symlink(outside, link);
  // The link lies inside the receive directory and its row names it, so the folder check passes.
  // The refusal comes from looking at the last step without following it: what stands there is a
  // link, not a regular file.
  put("link", link);
  EXPECT_EQ(error_of(call(a, "lan_delete_file", {{"id", "link"}, {"path", link.string()}})),
            "native.lanFileUnavailable");
  EXPECT_TRUE(fs::is_symlink(link));
  // "up" points to the parent of the receive directory. Once the folder is resolved it is that
  // parent, which is shorter than the receive directory's path, so is_within() runs out of steps
  // and says no.
  fs::create_directory_symlink(a.dir.path(), a.inbox / "up");
  put("via", a.inbox / "up" / "mine.txt");
  EXPECT_EQ(error_of(call(a, "lan_delete_file", {{"id", "via"}, {"path", (a.inbox / "up" / "mine.txt").string()}})),
            "native.lanFileUnavailable");
  EXPECT_TRUE(fs::exists(outside));

  // The entry's own file: file and row go; already gone: the row goes.
  EXPECT_EQ(call(a, "lan_delete_file", {{"id", "gone"}, {"path", gone.string()}}).value, Json(nullptr));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(listed("gone"));
  fs::remove(kept);
  // The file was removed behind the command's back; remove_history_file reports kAlreadyGone,
  // which counts as success, and the row can go.
  EXPECT_EQ(call(a, "lan_delete_file", {{"id", "kept"}, {"path", kept.string()}}).value, Json(nullptr));
  EXPECT_FALSE(listed("kept"));
  // Without a path only the row goes.
  EXPECT_EQ(call(a, "lan_delete_file", {{"id", "sent"}, {"path", nullptr}}).value, Json(nullptr));
  EXPECT_FALSE(listed("sent"));
  EXPECT_TRUE(fs::exists(outside));
}

// ---- Dialogs, clipboard, opener ----

TEST_F(LanCommands, PickingTheSaveDirectoryChecksAndKeepsTheCanonicalFolder) {
  Device a("Alpha");
  EXPECT_EQ(call(a, "lan_pick_save_directory").value, Json(nullptr));  // dismissed
  ASSERT_EQ(a.dialog->folder_requests().size(), 1u);
  // The dialog opens at the receive directory in use at that moment.
  EXPECT_EQ(a.dialog->folder_requests()[0].start, a.inbox);

  fs::path file = a.dir / "file.txt";
  { std::ofstream(file) << "x"; }
  // What the dialog returns is checked like a typed path: a plain file is refused and the old
  // directory stays.
  a.dialog->answer_with(std::optional<fs::path>(file));
  EXPECT_EQ(error_of(call(a, "lan_pick_save_directory")), "native.lanSaveDirectoryFailed");
  EXPECT_EQ(a.service()->receive_directory(), a.inbox);

  fs::create_directories(a.dir / "real");
  fs::create_directory_symlink(a.dir / "real", a.dir / "link");
  a.dialog->answer_with(std::optional<fs::path>(a.dir / "link"));
  Answer chosen = call(a, "lan_pick_save_directory");
  ASSERT_TRUE(chosen.ok) << chosen.error;
  std::string real = fs::canonical(a.dir / "real").string();
  EXPECT_EQ(chosen.value, real);
  EXPECT_EQ(call(a, "lan_get_settings").value["defaultSaveDir"], real);
  // The configuration held by the state follows the choice, not just the stored setting.
  EXPECT_EQ(a.state->config().receive_dir, fs::path(real));

  a.dialog->drop_answers();
  // Here the commands fail, unlike the dismissed dialog at the start, which is a valid null. Each
  // of the two commands has its own key for it.
  EXPECT_EQ(error_of(call(a, "lan_pick_save_directory")), "native.lanSaveDirectoryFailed");
  EXPECT_EQ(error_of(call(a, "lan_pick_files")), "native.lanError");
}

TEST_F(LanCommands, PickedFilesAndClipboardFilesAreListed) {
  Device a("Alpha");
  EXPECT_EQ(call(a, "lan_pick_files").value, Json::array());
  // These files need not exist for the test: the paths are listed as the dialog gave them, the
  // blank in the second one included.
  a.dialog->answer_files_with(std::vector<fs::path>{"/srv/a.txt", "/srv/b c.txt"});
  EXPECT_EQ(call(a, "lan_pick_files").value, Json::array({"/srv/a.txt", "/srv/b c.txt"}));
  a.clipboard->files = {"/srv/c.txt"};
  EXPECT_EQ(call(a, "lan_clipboard_files").value, Json::array({"/srv/c.txt"}));
  a.clipboard->supported = false;
  EXPECT_EQ(error_of(call(a, "lan_clipboard_files")), "native.lanClipboardUnsupported");
}

TEST_F(LanCommands, OpenRevealAndCopyActOnlyOnHistoryFiles) {
  Device a("Alpha");
  fs::path received = a.inbox / "it's.txt";
  { std::ofstream(received) << "r"; }
  fs::path other = a.inbox / "other.txt";
  { std::ofstream(other) << "o"; }
  ASSERT_TRUE(a.service()->store()->insert_transfer(transfer_row("r1", "receive", received.string(), 1000)));

  for (const char* cmd : {"lan_open_path", "lan_reveal_path", "lan_copy_file_to_clipboard"}) {
    // A file that no history row names, a relative path, and the right path with a zero byte at
    // its end. The last would equal the stored path if it were cut at the zero, so it must be
    // compared in full length.
    for (const std::string& path : {other.string(), std::string("inbox/it's.txt"), received.string() + '\0'}) {
      EXPECT_EQ(error_of(call(a, cmd, {{"path", path}})), "native.lanFileUnavailable") << cmd << " " << path;
    }
  }
  // The refusals happen before the opener is asked, so none of these calls leaves a request.
  EXPECT_TRUE(a.opener->requests().empty());

  EXPECT_EQ(call(a, "lan_open_path", {{"path", received.string()}}).value, Json(nullptr));
  EXPECT_EQ(call(a, "lan_reveal_path", {{"path", received.string()}}).value, Json(nullptr));
  EXPECT_EQ(call(a, "lan_copy_file_to_clipboard", {{"path", received.string()}}).value, Json(nullptr));
  EXPECT_EQ(a.clipboard->files, std::vector<fs::path>{fs::weakly_canonical(received)});
  // The opener's own message, values included, must reach the caller as it is. The request is
  // still recorded, which is why the count at the end includes it.
  a.opener->answer_with(fail_with(keys::kFileOpenFailed, {{"status", Json(exit_code_message(4))}}));
  EXPECT_EQ(error_of(call(a, "lan_open_path", {{"path", received.string()}})),
            message_with_values("native.fileOpenFailed", {{"status", Json(exit_code_message(4))}}));
  a.opener->answer_with({});

  // Gone: opening and copying fail, revealing shows the folder until it
  // is gone too.
  fs::remove(received);
  EXPECT_EQ(error_of(call(a, "lan_open_path", {{"path", received.string()}})), "native.lanFileUnavailable");
  EXPECT_EQ(error_of(call(a, "lan_copy_file_to_clipboard", {{"path", received.string()}})),
            "native.lanFileUnavailable");
  // The file is gone but its folder is not, so the folder is opened instead; this is requests[3]
  // below, of kind kPath and not kReveal.
  EXPECT_EQ(call(a, "lan_reveal_path", {{"path", received.string()}}).value, Json(nullptr));
  fs::remove_all(a.inbox);
  EXPECT_EQ(error_of(call(a, "lan_reveal_path", {{"path", received.string()}})), "native.lanFileUnavailable");

  // A link planted in a history file's place leads nowhere, whatever it
  // names (here a file outside the receive directory).
  fs::create_directories(a.inbox);
  fs::path outside = a.dir / "secret.txt";
  { std::ofstream(outside) << "s"; }
  fs::path planted = a.inbox / "planted.txt";
  fs::create_symlink(outside, planted);
  ASSERT_TRUE(a.service()->store()->insert_transfer(transfer_row("r2", "receive", planted.string(), 1001)));
  for (const char* cmd : {"lan_open_path", "lan_reveal_path", "lan_copy_file_to_clipboard"}) {
    EXPECT_EQ(error_of(call(a, cmd, {{"path", planted.string()}})), "native.lanFileUnavailable") << cmd;
  }
  // Still the file copied earlier: the refused copies of the missing file and of the planted link
  // left the clipboard alone.
  EXPECT_EQ(a.clipboard->files, std::vector<fs::path>{fs::weakly_canonical(received)});

  using Kind = platform::FakeOpener::Request::Kind;
  std::string inbox = fs::weakly_canonical(a.inbox).string();
  // The file no longer exists, and canonical() would fail on it; weakly_canonical() resolves the
  // part that does exist and adds the rest.
  std::string file = fs::weakly_canonical(received).string();
  const auto& requests = a.opener->requests();
  // Four requests in order: the open, the reveal, the open answered with an error, and the reveal
  // that fell back to the folder. The refused calls in between add none.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].kind, Kind::kPath);
  EXPECT_EQ(requests[0].target, file);
  EXPECT_EQ(requests[1].kind, Kind::kReveal);
  EXPECT_EQ(requests[1].target, file);
  EXPECT_EQ(requests[3].kind, Kind::kPath);
  EXPECT_EQ(requests[3].target, inbox);
}

// ---- Transfers ----

std::optional<TransferRecord> next_record(Device& device, TransferState state, TransferDirection direction) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    std::optional<LanEvent> e = device.wait_for(LanEventKind::kTransfer, std::chrono::seconds(1));
    if (!e) continue;
    const auto& record = std::get<TransferRecord>(e->payload);
    if (record.state == state && record.direction == direction) return record;
  }
  return std::nullopt;
}

TEST_F(LanCommands, TransferControlsOnUnknownTasks) {
  Device a("Alpha");
  EXPECT_EQ(call(a, "lan_list_transfers").value, Json::array());
  EXPECT_EQ(error_of(call(a, "lan_respond_incoming", {{"task", "none"}, {"accept", true}})), "native.lanError");
  EXPECT_EQ(error_of(call(a, "lan_pause_transfer", {{"task", "none"}})), "native.lanError");
  EXPECT_EQ(error_of(call(a, "lan_resume_transfer", {{"task", "none"}})), "native.lanError");
  // Cancelling an unknown task succeeds, while answering, pausing and resuming one are errors:
  // after a cancel the task is not running, and that already holds here.
  EXPECT_EQ(call(a, "lan_cancel_transfer", {{"task", "none"}}).value, Json(nullptr));
}

// A file offered by A waits for B's user, who answers by command: a folder
// that fails the check leaves the offer waiting, a good one takes the file.
TEST_F(LanCommands, AnIncomingOfferIsAnsweredByCommandAndItsFileDeletedFromHistory) {
  Device a("Alpha"), b("Beta");
  introduce(a, b);
  b.subscribe();
  fs::path source = a.dir / "photo.jpg";
  { std::ofstream(source) << std::string(300000, 'p'); }
  // Runs on a thread of its own, since the send does not end before B has answered the offer
  // further down.
  auto sending = std::async(std::launch::async, [&] { return awaited(a.service()->send_files(b.fp(), {source})); });
  std::optional<LanEvent> offered = b.wait_for(LanEventKind::kIncoming);
  ASSERT_TRUE(offered);
  // A reference into `offered`, which therefore stays untouched until the end of the test; the
  // second offer gets a variable of its own.
  const auto& offer = std::get<IncomingOffer>(offered->payload);
  EXPECT_EQ(offer.peer_alias, "Alpha");
  // The sender as its certificate names it, and the address it came from.
  EXPECT_EQ(offer.peer_fingerprint, a.fp());
  EXPECT_EQ(offer.peer_address, "127.0.0.1");
  // The same task id is answered again twice below, which works only because a refused folder does
  // not use the offer up.
  EXPECT_EQ(error_of(call(b, "lan_respond_incoming",
                          {{"task", offer.task_id}, {"accept", true}, {"dir", (b.dir / "missing").string()}})),
            "native.lanSaveDirectoryFailed");
  // Nor may an accepted file land beside B's store.
  EXPECT_EQ(error_of(call(b, "lan_respond_incoming",
                          {{"task", offer.task_id}, {"accept", true}, {"dir", (b.dir / "data").string()}})),
            "native.lanSaveDirectoryFailed");
  fs::path chosen = b.dir / "chosen";
  fs::create_directories(chosen);
  Answer accepted =
      call(b, "lan_respond_incoming", {{"task", offer.task_id}, {"accept", true}, {"dir", chosen.string()}});
  ASSERT_TRUE(accepted.ok) << accepted.error;
  auto sent = sending.get();
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_EQ(sent->size(), 1u);
  std::optional<TransferRecord> done = next_record(b, TransferState::kCompleted, TransferDirection::kReceive);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->save_path);
  EXPECT_EQ(fs::path(*done->save_path).parent_path(), fs::canonical(chosen));
  // Accepting one offer is no lasting trust: B still asks next time.
  EXPECT_FALSE(*b.service()->store()->is_trusted(a.fp()));
  // A completed event is not taken as proof that the row is stored, so both sides are flushed
  // before their histories are read.
  b.service()->tasks()->flush();
  a.service()->tasks()->flush();

  // Rows on both sides; B's file lies outside B's receive directory (the
  // user chose another folder), so deleting it is refused.
  Answer on_a = call(a, "lan_get_history");
  ASSERT_EQ(on_a.value.size(), 1u);
  EXPECT_EQ(on_a.value[0]["direction"], "send");
  Answer on_b = call(b, "lan_get_history");
  ASSERT_EQ(on_b.value.size(), 1u);
  std::string id = on_b.value[0]["id"];
  // The row names the path exactly; "chosen" is a sibling of the receive directory and not inside
  // it, so the location check refuses.
  EXPECT_EQ(error_of(call(b, "lan_delete_file", {{"id", id}, {"path", *done->save_path}})),
            "native.lanFileUnavailable");
  EXPECT_TRUE(fs::exists(*done->save_path));

  // Sent again and accepted into the receive directory: deleted with its row.
  sending = std::async(std::launch::async, [&] { return awaited(a.service()->send_files(b.fp(), {source})); });
  std::optional<LanEvent> again = b.wait_for(LanEventKind::kIncoming);  // auto-accept is off: B asks again
  ASSERT_TRUE(again);
  // A null directory means the receive directory, as the parent of the saved file shows below. The
  // "trust" flag is what makes the sender trusted, which the first acceptance did not.
  ASSERT_TRUE(call(b, "lan_respond_incoming",
                   {{"task", std::get<IncomingOffer>(again->payload).task_id},
                    {"accept", true},
                    {"dir", nullptr},
                    {"trust", true}})
                  .ok);
  ASSERT_TRUE(sending.get());
  EXPECT_TRUE(*b.service()->store()->is_trusted(a.fp()));  // asked for in so many words
  std::optional<TransferRecord> second = next_record(b, TransferState::kCompleted, TransferDirection::kReceive);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->save_path);
  EXPECT_EQ(fs::path(*second->save_path).parent_path(), fs::canonical(b.inbox));
  b.service()->tasks()->flush();
  // The id of the transfer record is also the id of its history row, so it can be used here
  // without looking the row up.
  Answer deleted = call(b, "lan_delete_file", {{"id", second->id}, {"path", *second->save_path}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_FALSE(fs::exists(*second->save_path));
  // The row left over is that of the first transfer, whose deletion was refused.
  EXPECT_EQ(call(b, "lan_get_history").value.size(), 1u);
}

TEST_F(LanCommands, PauseAndResumeByCommandKeepTheTaskId) {
  WriteHold hold;
  Device a("Alpha"), b("Beta", &hold);
  introduce(a, b);
  ASSERT_TRUE(b.service()->store()->trust_device(a.fp(), "Alpha"));
  // Trust and auto-accept are both set so that B takes the file without anyone answering an offer.
  ASSERT_TRUE(b.service()->set_auto_accept(true));
  a.subscribe();
  b.subscribe();
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  fs::path source = a.dir / "big.bin";
  { std::ofstream(source, std::ios::binary) << std::string(kSize, 'z'); }
  // Half of 8388608 is 4194304: once that many bytes are written, B's next write blocks and the
  // transfer stays in flight.
  hold.arm(kSize / 2);
  auto sending = std::async(std::launch::async, [&] { return awaited(a.service()->send_files(b.fp(), {source})); });
  ASSERT_TRUE(hold.wait_holding());
  std::optional<TransferRecord> running = next_record(a, TransferState::kTransferring, TransferDirection::kSend);
  ASSERT_TRUE(running);
  Answer listed = call(a, "lan_list_transfers");
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], running->id);
  EXPECT_EQ(listed.value[0]["state"], "TRANSFERRING");

  // The pause has to come before the release. With the writes let go first, the remaining half
  // could be through before the pause arrives.
  EXPECT_EQ(call(a, "lan_pause_transfer", {{"task", running->id}}).value, Json(nullptr));
  hold.release();
  // A paused send ends without an error; the paused state is read from the events and not from
  // this result.
  ASSERT_TRUE(sending.get());
  ASSERT_TRUE(next_record(a, TransferState::kPaused, TransferDirection::kSend));
  // The receiver shows the file paused and keeps what it holds.
  ASSERT_TRUE(next_record(b, TransferState::kPaused, TransferDirection::kReceive));
  EXPECT_EQ(call(a, "lan_list_transfers").value[0]["state"], "PAUSED");
  // Pausing a task that is already paused is an error, and so is resuming a completed one at the
  // end.
  EXPECT_EQ(error_of(call(a, "lan_pause_transfer", {{"task", running->id}})), "native.lanError");

  Answer resumed = call(a, "lan_resume_transfer", {{"task", running->id}});
  ASSERT_TRUE(resumed.ok) << resumed.error;
  // The total spans both parts of the transfer. A resume that began again at zero would bring it
  // to about 12 MiB instead of 8388608 bytes. Reading it here also relies on the resume command
  // answering after the file is through.
  EXPECT_EQ(hold.written, kSize);  // only the remainder went again
  a.service()->tasks()->flush();
  Answer history = call(a, "lan_get_history");
  // One row under the same id: the resumed part continues the task and does not add a second
  // entry.
  ASSERT_EQ(history.value.size(), 1u);
  EXPECT_EQ(history.value[0]["id"], running->id);
  EXPECT_EQ(history.value[0]["state"], "COMPLETED");
  EXPECT_EQ(error_of(call(a, "lan_resume_transfer", {{"task", running->id}})), "native.lanError");
}

}  // namespace
}  // namespace qm::lan
