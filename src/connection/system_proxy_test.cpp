// Apply and restore of the system proxy against the file store: the user's
// values come back exactly, also in a later process after a kill; odd types;
// foreign changes; damaged backups are moved aside instead of blocking.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "connection/connection_record.h"
#include "connection/system_proxy.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "platform/internet_settings_kde.h"
#include "testing/faulty_internet_settings.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using platform::KeyAccess;
using platform::Notification;
using platform::RawValue;
using platform::ValueType;
using Values = std::map<std::string, RawValue>;

// The values current() collects; anything else a store holds never shows up in the comparisons
// below.
constexpr std::string_view kNames[] = {platform::kProxyEnable, platform::kProxyServer, platform::kProxyOverride,
                                       platform::kAutoConfigUrl};

// Each test gets its own directory for both the store's file and the backup, so no state passes
// between tests. Of the record only the backup path is set up here: the store is handed to apply
// and restore as an argument, which lets a test swap in another one.
class SystemProxyTest : public ::testing::Test {
 protected:
  SystemProxyTest() {
    record_.proxy_backup_path = backup_path();
    store_ = make_store();
  }
  fs::path backup_path() const { return dir_ / "proxy-backup.json"; }
  std::shared_ptr<test::FaultyInternetSettings> make_store() const { return store_at(dir_ / "internet-settings.json"); }
  // The wrapper adds injected faults and notification counts around the real file store. Two
  // stores made on one path share their values through the file, which is how a test imitates a
  // later process.
  static std::shared_ptr<test::FaultyInternetSettings> store_at(const fs::path& path) {
    return std::make_shared<test::FaultyInternetSettings>(
        std::make_shared<platform::InternetSettingsFile>(path, atomic_write_file));
  }
  // Names not in `values` keep their current content, which the foreign-change test relies on. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void preload(const Values& values) {
    auto key = store_->open(KeyAccess::kReadWrite);
    ASSERT_TRUE(key);
    for (const auto& [name, value] : values) ASSERT_TRUE((*key)->write(name, value));
  }
  // Needs a store that opens, so it must not be called under a refuse_open fault. A missing value
  // and one that cannot be read both stay out of the map.
  Values current() {
    Values out;
    auto key = store_->open(KeyAccess::kRead);
    for (std::string_view name : kNames) {
      if (auto value = (*key)->read(name); value && *value) out.emplace(std::string(name), **value);
    }
    return out;
  }
  // Nullopt stands for an absent value as well as for one whose type read_text does not take as
  // text.
  std::optional<std::string> text(std::string_view name) {
    Values values = current();
    auto it = values.find(std::string(name));
    return it == values.end() ? std::nullopt : platform::read_text(it->second);
  }
  // Cuts each line after its first double space, which leaves the bare message key or JSON text;
  // the comparisons depend on that separator being in the line.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const std::string& line : record_.logs->lines()) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }

  // Declared first so that it is destroyed last, after the record and the store that point into
  // it.
  test::TempDir dir_;
  ConnectionRecord record_;
  std::shared_ptr<test::FaultyInternetSettings> store_;
};

RawValue dword(std::uint32_t n) { return platform::number_value(n); }
RawValue sz(std::string_view s) { return platform::text_value(s); }

TEST_F(SystemProxyTest, UserValuesComeBackExactlyAfterApplyAndRestore) {
  // The cases run from no values at all to a PAC address beside a disabled per-scheme list. Only
  // the first lacks ProxyEnable, so only there does the expected result gain a 0.
  const Values cases[] = {
      {},
      {{"ProxyEnable", dword(0)}},
      {{"ProxyEnable", dword(1)}, {"ProxyServer", sz("corp:3128")}, {"ProxyOverride", sz("*.corp;<local>")}},
      {{"ProxyEnable", dword(0)}, {"ProxyServer", sz("http=a:1;https=b:2")}, {"AutoConfigURL", sz("http://wpad/x.pac")}},
  };
  for (const Values& user : cases) {
    test::TempDir case_dir;
    // A new store starts its notification counts at zero, so the checks for exactly one hold in
    // each case. The backup path is shared by all cases: a backup left behind would make the next
    // apply keep the previous case's values.
    store_ = store_at(case_dir / "s.json");
    preload(user);
    auto applied = apply_system_proxy(*store_, backup_path(), 2080);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(text("ProxyServer"), "127.0.0.1:2080");
    EXPECT_EQ(text("ProxyOverride"), "<local>;localhost;127.0.0.1");
    EXPECT_EQ(current().at("ProxyEnable"), dword(1));
    EXPECT_FALSE(current().contains("AutoConfigURL"));
    EXPECT_EQ(store_->notification_count(Notification::kSettingsChanged), 1u);
    EXPECT_EQ(store_->notification_count(Notification::kRefresh), 1u);
    EXPECT_EQ(test::mode_of(backup_path()), 0600u);
    // No earlier backup exists here, so the file and the answered snapshot must agree; with an
    // earlier one they may differ.
    EXPECT_EQ(*parse_proxy_backup(test::read_file(backup_path())), *applied);

    ASSERT_TRUE(restore_system_proxy(*store_, record_));
    Values expected = user;
    // A missing ProxyEnable is restored as 0: the value then exists.
    expected.try_emplace("ProxyEnable", dword(0));
    EXPECT_EQ(current(), expected);
    EXPECT_FALSE(fs::exists(backup_path()));
    EXPECT_EQ(log_messages().back(), "log.systemProxyRestored");
  }
}

TEST_F(SystemProxyTest, ALaterProcessRestoresWhatAKilledOneLeft) {
  preload({{"ProxyEnable", dword(1)}, {"ProxyServer", sz("user:8080")}, {"AutoConfigURL", sz("http://pac")}});
  // Taken before the fork, so it is the parent's own record of what must come back. ProxyEnable is
  // among the values, so no default is added and the comparison can be exact.
  const Values user = current();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner, so it ends itself by a signal. SIGKILL means
  // apply worked and SIGTERM means it failed, which lets the parent tell a real crash scene from a
  // broken setup.
  if (child == 0) {
    auto store = make_store();
    bool ok = apply_system_proxy(*store, backup_path(), 7890).has_value();
    ::kill(::getpid(), ok ? SIGKILL : SIGTERM);  // no destructor, no restore
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "apply failed in the child";
  // The parent's store was made before the child wrote, yet it must see the child's value: opening
  // has to look at the file again.
  EXPECT_EQ(text("ProxyServer"), "127.0.0.1:7890");

  auto later = make_store();  // the next run: nothing in memory
  ASSERT_TRUE(restore_system_proxy(*later, record_));
  EXPECT_EQ(current(), user);
  EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(SystemProxyTest, ApplyAndRestoreEachRewriteTheStoreOnce) {
  int writes = 0;
  // Counts the writes of the store's file only; the backup does not go through this writer.
  store_ = std::make_shared<test::FaultyInternetSettings>(std::make_shared<platform::InternetSettingsFile>(
      dir_ / "counted.json", [&](const fs::path& path, std::string_view bytes) {
        ++writes;
        return atomic_write_file(path, bytes);
      }));
  preload({{"ProxyEnable", dword(0)}, {"ProxyServer", sz("corp:3128")}, {"AutoConfigURL", sz("http://pac")}});
  // Drops the writes preload made. Apply then makes four changes (server, override, the PAC
  // address removed, enable), and they must reach the file as one.
  writes = 0;
  ASSERT_TRUE(apply_system_proxy(*store_, backup_path(), 2080));
  EXPECT_EQ(writes, 1) << "one flushed write per apply, not one per value";
  ASSERT_TRUE(restore_system_proxy(*store_, record_));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(text("ProxyServer"), "corp:3128");
  EXPECT_EQ(text("AutoConfigURL"), "http://pac");
}

// Each case gives the raw values, the snapshot apply must answer and the values after restore. The
// last two differ from the first where a type is odd, because a value is put back in its plain
// type.
TEST_F(SystemProxyTest, OddTypesAreReadByTheRulesAndWrittenBackPlain) {
  struct Case {
    Values user;
    ProxyBackup backup;
    Values restored;
  };
  const std::string big(100000, 'h');
  // The explicit length 5 keeps the embedded NULs; without it the string would end after "a". The
  // list a, b then reads as "a\nb".
  const std::string multi = platform::utf16le_from_utf8(std::string("a\0b\0\0", 5));
  // A big-endian 00 00 00 01 counts as 1, while a number of eight bytes or the text "1" counts as
  // 0. "%P%:1" is kept unexpanded. A binary AutoConfigURL is not in the snapshot, so apply does
  // not remove it and it is still binary afterwards. The long server shows that 100000 characters
  // survive the round trip.
  const Case cases[] = {
      {{{"ProxyEnable", {ValueType::kDwordBigEndian, std::string("\0\0\0\1", 4)}}},
       {2080, 1, {}, {}, {}, {}},
       {{"ProxyEnable", dword(1)}}},
      {{{"ProxyEnable", {ValueType::kDword, std::string(8, '\1')}}, {"ProxyOverride", {ValueType::kMultiString, multi}}},
       {2080, 0, {}, "a\nb", {}, {}},
       {{"ProxyEnable", dword(0)}, {"ProxyOverride", sz("a\nb")}}},
      {{{"ProxyServer", {ValueType::kExpandString, platform::utf16le_from_utf8("%P%:1")}},
        {"AutoConfigURL", {ValueType::kBinary, "pac"}}},
       {2080, 0, "%P%:1", {}, {}, {}},
       {{"ProxyEnable", dword(0)}, {"ProxyServer", sz("%P%:1")}, {"AutoConfigURL", {ValueType::kBinary, "pac"}}}},
      {{{"ProxyServer", sz(big)}, {"ProxyEnable", {ValueType::kString, platform::utf16le_from_utf8("1")}}},
       {2080, 0, big, {}, {}, {}},
       {{"ProxyEnable", dword(0)}, {"ProxyServer", sz(big)}}},
  };
  for (const Case& c : cases) {
    test::TempDir case_dir;
    store_ = store_at(case_dir / "s.json");
    preload(c.user);
    auto applied = apply_system_proxy(*store_, backup_path(), 2080);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, c.backup);
    ASSERT_TRUE(restore_system_proxy(*store_, record_));
    EXPECT_EQ(current(), c.restored);
  }
}

TEST_F(SystemProxyTest, AnExistingBackupIsKeptAndTheFreshSnapshotAnswered) {
  // Stands for a run that crashed: the file has the user's real server, while the store below
  // still has the client's own address.
  const std::string earlier = R"({"owned_port":2080,"enabled":1,"server":"user:1","override_hosts":null,"auto_config_url":null})";
  test::write_file(backup_path(), earlier);
  preload({{"ProxyEnable", dword(1)}, {"ProxyServer", sz("127.0.0.1:2080")}});
  auto applied = apply_system_proxy(*store_, backup_path(), 2080);
  ASSERT_TRUE(applied);
  // The answer describes the store as it is now, so it shows the client's own address. Only the
  // file knows "user:1", and overwriting it would lose the user's setting for good.
  EXPECT_EQ(applied->server, "127.0.0.1:2080");
  EXPECT_EQ(test::read_file(backup_path()), earlier);
  ASSERT_TRUE(restore_system_proxy(*store_, record_));
  EXPECT_EQ(text("ProxyServer"), "user:1");
}

TEST_F(SystemProxyTest, AForeignWriterAfterEveryChangeMakesApplyFailWithMismatch) {
  // The hook runs after each change, so the read-back of both attempts finds "other:9". One
  // foreign write alone could be repaired by the second attempt.
  store_->set_faults(test::StoreFaults::after_each_change([](platform::InternetSettings& s) {
    (void)(*s.open(KeyAccess::kReadWrite))->write(platform::kProxyServer, sz("other:9"));
  }));
  auto applied = apply_system_proxy(*store_, backup_path(), 2080);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), R"({"key":"native.systemProxyApplyFailed","values":{"error":"native.systemProxyMismatch"}})");
  // The values may be partly set by now, so the backup has to stay for a later restore.
  EXPECT_TRUE(fs::exists(backup_path()));
}

TEST_F(SystemProxyTest, FailuresOfTheStoreAreReported) {
  store_->set_faults(test::StoreFaults::refuse_open("Access is denied. (os error 5)"));
  EXPECT_EQ(apply_system_proxy(*store_, backup_path(), 2080).error().text(), "Access is denied. (os error 5)");
  EXPECT_FALSE(fs::exists(backup_path())) << "nothing changes when the values cannot be opened";

  // Only the first change fails, so the first attempt is lost and the second one goes through.
  // This also leaves the backup that the restore below needs.
  store_->set_faults(test::StoreFaults::fail_change(1));
  auto applied = apply_system_proxy(*store_, backup_path(), 2080);
  ASSERT_TRUE(applied) << "the second attempt succeeds";

  store_->set_faults(test::StoreFaults::refuse_open("Access is denied. (os error 5)"));
  // The raw string needs the delimiter j because the expected text itself contains a closing
  // parenthesis followed by a quote, after "os error 5".
  EXPECT_EQ(restore_system_proxy(*store_, record_).error().text(),
            R"j({"key":"native.systemProxyRestoreFailed","values":{"error":"Access is denied. (os error 5)"}})j");
  EXPECT_TRUE(fs::exists(backup_path())) << "a failed restore keeps the record";
}

TEST_F(SystemProxyTest, AProxySetBySomeoneElseIsLeftAlone) {
  preload({{"ProxyEnable", dword(0)}});
  ASSERT_TRUE(apply_system_proxy(*store_, backup_path(), 2080));
  // Changes the server alone; ProxyEnable stays at the 1 apply wrote. A restore that went ahead
  // would set it back to 0, so the value tells whether anything was written.
  preload({{"ProxyServer", sz("vpn:8080")}});
  ASSERT_TRUE(restore_system_proxy(*store_, record_));
  EXPECT_EQ(text("ProxyServer"), "vpn:8080");
  EXPECT_EQ(current().at("ProxyEnable"), dword(1)) << "nothing was written";
  EXPECT_FALSE(fs::exists(backup_path()));
  EXPECT_EQ(log_messages().back(), "log.systemProxyLeftAlone");
}

TEST_F(SystemProxyTest, ADeletedServerMatchesAnAbsentBackedUpServer) {
  // The backup names no server and the store has none, so the store counts as still holding the
  // user's old value and restore goes ahead. It then removes ProxyOverride, which the backup lacks
  // too.
  test::write_file(backup_path(), R"({"enabled":1})");
  preload({{"ProxyOverride", sz("x")}});
  ASSERT_TRUE(restore_system_proxy(*store_, record_));
  EXPECT_EQ(current(), (Values{{"ProxyEnable", dword(1)}}));
}

TEST_F(SystemProxyTest, AnInvalidBackupIsMovedAsideAndDoesNotBlockTheNextConnect) {
  // In order: no JSON, a repeated member, a port above 65535, a negative number, a fraction, the
  // required "enabled" missing, a server that is not text, and text after the closing brace.
  const char* bad_files[] = {
      "not json",
      R"({"enabled":1,"enabled":1})",
      R"({"owned_port":70000,"enabled":0})",
      R"({"enabled":-1})",
      R"({"enabled":1.5})",
      R"({"server":"x"})",
      R"({"enabled":0,"server":5})",
      R"({"enabled":0} x)",
  };
  for (const char* bad : bad_files) {
    // Each case needs its own directory: the moved files are counted below, and the apply at the
    // end leaves a new backup behind.
    test::TempDir case_dir;
    record_.proxy_backup_path = case_dir / "proxy-backup.json";
    test::write_file(*record_.proxy_backup_path, bad);
    preload({{"ProxyServer", sz("127.0.0.1:2080")}});
    ASSERT_TRUE(restore_system_proxy(*store_, record_)) << bad;
    EXPECT_EQ(text("ProxyServer"), "127.0.0.1:2080") << "the values are not touched";
    EXPECT_FALSE(fs::exists(*record_.proxy_backup_path));
    int moved = 0;
    for (const auto& entry : fs::directory_iterator(case_dir.path())) {
      if (entry.path().extension() == ".invalid") {
        ++moved;
        // The damaged file is renamed, not rewritten, so its bytes are still there to examine.
        EXPECT_EQ(test::read_file(entry.path()), bad);
      }
    }
    EXPECT_EQ(moved, 1) << bad;
    EXPECT_TRUE(log_messages().back().starts_with(R"({"key":"log.proxyBackupQuarantined")")) << log_messages().back();
    EXPECT_TRUE(apply_system_proxy(*store_, *record_.proxy_backup_path, 2080)) << "connect goes on";
  }
}

TEST_F(SystemProxyTest, NothingToRestoreTouchesNothing) {
  // Any attempt to open the store would now surface as an error, so success proves it was not
  // touched. Both ways of having nothing to restore are tried: a path without a file, then no
  // path.
  store_->set_faults(test::StoreFaults::refuse_open("must not open"));
  EXPECT_TRUE(restore_system_proxy(*store_, record_));
  record_.proxy_backup_path.reset();
  EXPECT_TRUE(restore_system_proxy(*store_, record_));
  EXPECT_TRUE(log_messages().empty());
}

TEST(KdeSystemProxy, ALaterProcessPutsBackWhatAKilledOneLeftByteForByte) {
  test::TempDir dir;
  const fs::path kioslaverc = dir / "config" / "kioslaverc";
  // The text has a comment, uneven spacing, a foreign group, a backslash sequence and no final
  // newline. Rebuilding the file from the four values would lose some of this, so the store's
  // saved entries are needed.
  const std::string users = "# mine\n[Proxy Settings]\nProxyType = 2\nProxy Config Script=http://pac/\n"
                            "httpProxy=http://old 8080\n\n[Other]\nx=\\s1";
  fs::create_directories(kioslaverc.parent_path());
  test::write_file(kioslaverc, users);
  // Called once in the child and once in the parent, so the two share nothing but the files.
  auto open_store = [&] {
    return platform::open_kde_internet_settings({kioslaverc, {dir / "xdg" / "kioslaverc"}}, atomic_write_file, [] {});
  };
  const fs::path backup = dir / "proxy-backup.json";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = apply_system_proxy(*open_store(), backup, 7890).has_value();
    ::kill(::getpid(), ok ? SIGKILL : SIGTERM);  // no destructor, no restore
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "apply failed in the child";
  // This store writes the port after a space, not a colon.
  EXPECT_NE(test::read_file(kioslaverc).find("httpProxy=http://127.0.0.1 7890\n"), std::string::npos);

  ConnectionRecord record;  // the next run: nothing in memory
  record.proxy_backup_path = backup;
  ASSERT_TRUE(restore_system_proxy(*open_store(), record));
  EXPECT_EQ(test::read_file(kioslaverc), users);
  EXPECT_FALSE(fs::exists(backup));
}

TEST(ProxyBackupFile, FormatAndDefaults) {
  // Absent texts are written as null, but an absent desktop_entries is left out altogether.
  EXPECT_EQ(serialize_proxy_backup({2080, 0, {}, {}, {}, {}}),
            R"({"owned_port":2080,"enabled":0,"server":null,"override_hosts":null,"auto_config_url":null})");
  ProxyBackup full{7890, 1, "a\"b", "<local>", "http://p", {}};
  EXPECT_EQ(*parse_proxy_backup(serialize_proxy_backup(full)), full);
  // Unknown members are skipped, a missing owned_port becomes 2080, and 4294967295 is the largest
  // "enabled" that fits 32 bits; one more is refused below.
  EXPECT_EQ(*parse_proxy_backup(R"({"future":[1],"auto_config_url":null,"enabled":4294967295})"),
            (ProxyBackup{2080, 4294967295u, {}, {}, {}, {}}));
  EXPECT_FALSE(parse_proxy_backup(R"({"enabled":4294967296})"));
  // The entries are held as JSON text and embedded as an object, not as a quoted string; parsing
  // therefore refuses a plain string in that place.
  ProxyBackup with_entries{2080, 0, {}, {}, {}, R"({"store":"kioslaverc"})"};
  EXPECT_EQ(serialize_proxy_backup(with_entries),
            R"({"owned_port":2080,"enabled":0,"server":null,"override_hosts":null,"auto_config_url":null,)"
            R"("desktop_entries":{"store":"kioslaverc"}})");
  EXPECT_EQ(*parse_proxy_backup(serialize_proxy_backup(with_entries)), with_entries);
  EXPECT_FALSE(parse_proxy_backup(R"({"enabled":0,"desktop_entries":"text"})"));
}

TEST(RecordInternetSettings, WithoutAStoreABackupIsKeptForItsOwnDesktop) {
  test::TempDir dir;
  ConnectionRecord record;
  record.proxy_backup_path = dir / "proxy-backup.json";
  // With neither a store nor a backup file there is nothing to do, so the missing store is no
  // error.
  EXPECT_TRUE(restore_system_proxy(record));
  EXPECT_EQ(apply_system_proxy(record.deps.internet_settings.get(), *record.proxy_backup_path, 2080).error().text(),
            "native.systemProxyUnavailable");
  test::write_file(*record.proxy_backup_path, R"({"enabled":0})");
  EXPECT_TRUE(restore_system_proxy(record)) << "a backup from another desktop blocks no connect";
  EXPECT_EQ(test::read_file(*record.proxy_backup_path), R"({"enabled":0})");
  EXPECT_NE(record.logs->lines().back().find("native.systemProxyUnavailable"), std::string::npos);

  // With a store the same backup takes the normal way: it names no server and the new store has
  // none, so they match.
  record.deps.internet_settings = std::make_shared<platform::InternetSettingsFile>(dir / "s.json", atomic_write_file);
  EXPECT_TRUE(restore_system_proxy(record));
}

}  // namespace
}  // namespace qm
