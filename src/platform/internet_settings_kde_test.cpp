// KDE's kioslaverc seen as the four Internet Settings values: the mapping
// both ways, locked entries, one rewrite per batch, the announcement, and
// saved entries that put the file back byte for byte. Every test has its own
// XDG folders; nothing touches the desktop's own settings.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/atomic_file.h"
#include "platform/internet_settings.h"
#include "platform/internet_settings_kde.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using test::TempDir;

// The store gets its writer and its announcer as lambdas that count calls, so a test can tell one
// file rewrite from several and see whether KDE was told. The lambdas capture `this`, so the store
// must not be used after the fixture is gone.
class KdeInternetSettingsTest : public ::testing::Test {
 protected:
  KdeInternetSettingsTest() {
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "xdg");
    reopen();
  }

  void reopen() {
    KdeProxyFiles files{dir_ / "config" / "kioslaverc", {dir_ / "xdg" / "kioslaverc"}};
    settings_ = open_kde_internet_settings(
        files,
        [this](const std::filesystem::path& path, std::string_view bytes) {
          ++writes_;
          return atomic_write_file(path, bytes);
        },
        [this] { ++announced_; });
  }
  std::filesystem::path file() const { return dir_ / "config" / "kioslaverc"; }
  void write(std::string_view text) { test::write_file(file(), text); }
  std::string contents() const { return test::read_file(file()); }
  // A failed open is recorded as a test failure and gives null. Callers dereference the result at
  // once, so this is for opens that must succeed; a test that expects a refusal calls
  // settings_->open itself.
  std::unique_ptr<InternetSettingsKey> key(KeyAccess access = KeyAccess::kReadWrite) {
    auto k = settings_->open(access);
    EXPECT_TRUE(k) << (k ? "" : k.error().text());
    return k ? std::move(*k) : nullptr;
  }
  // A failed read and an absent value both come back as nullopt. Each call opens a fresh read-only
  // key, so the answer reflects the file as it is now and not what an older key may hold.
  std::optional<std::string> text(std::string_view name) {
    auto value = key(KeyAccess::kRead)->read(name);
    if (!value || !*value) return std::nullopt;
    return read_text(**value);
  }
  // Dereferences without a check, so it relies on the store reporting kProxyEnable even when the
  // file has no entries; the empty file in the first case below has to read as 0.
  std::uint32_t enabled() { return *read_number(**key(KeyAccess::kRead)->read(kProxyEnable)); }

  TempDir dir_;
  std::shared_ptr<InternetSettings> settings_;
  std::atomic<int> writes_{0};
  std::atomic<int> announced_{0};
};

TEST_F(KdeInternetSettingsTest, EntriesReadAsTheFourValues) {
  struct Case {
    const char* file;
    std::uint32_t enabled;
    std::optional<std::string> server, bypass, script;
  };
  // Only ProxyType=1 reads as enabled, and the script shows only under ProxyType=2: the same
  // script under type 3 reads as absent. Equal http and https entries with no differing socks
  // entry collapse to a bare "corp:3128", otherwise each protocol is listed. A host without a port
  // gets 80, and "corp:x" has no numeric port, so the whole text becomes a bracketed host.
  const Case cases[] = {
      {"", 0, {}, {}, {}},
      {"[Proxy Settings]\nProxyType=0\nhttpProxy=\nhttpsProxy=\nsocksProxy=\nNoProxyFor=\n", 0, {}, {}, {}},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp 3128\nhttpsProxy=http://corp 3128\n", 1, "corp:3128", {}, {}},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 2080\nhttpsProxy=http://127.0.0.1 2080\n"
       "socksProxy=socks://127.0.0.1 2080\nNoProxyFor=localhost, 127.0.0.1\n",
       1, "127.0.0.1:2080", "localhost;127.0.0.1", {}},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://a:8080/\nsocksProxy=socks://[::1] 1080\n", 1,
       "http=a:8080;socks=[::1]:1080", {}, {}},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=corp\nhttpsProxy=corp:x\n", 1, "http=corp:80;https=[corp:x]:80", {}, {}},
      {"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n", 0, {}, {}, "http://wpad/p.pac"},
      {"[Proxy Settings]\nProxyType=3\nProxy Config Script=http://wpad/p.pac\n", 0, {}, {}, {}},
      {"[Proxy Settings]\nProxyType=one\n", 0, {}, {}, {}},
  };
  // The store stays open while the file changes underneath it, so this also checks that a new key
  // sees text written by someone else.
  for (const Case& c : cases) {
    write(c.file);
    EXPECT_EQ(enabled(), c.enabled) << c.file;
    EXPECT_EQ(text(kProxyServer), c.server) << c.file;
    EXPECT_EQ(text(kProxyOverride), c.bypass) << c.file;
    EXPECT_EQ(text(kAutoConfigUrl), c.script) << c.file;
  }
}

// Entries that exist are rewritten where they stand and missing ones are appended to the group, so
// the order of the expected text matters. ReversedException has to become false, or KDE would use
// the proxy only for the listed hosts.
TEST_F(KdeInternetSettingsTest, TheClientsValuesAreWrittenInKdesForm) {
  write("[Proxy Settings]\nProxyType=2\nReversedException=true\nProxy Config Script=http://pac\n");
  auto k = key();
  // One bare server fans out to three entries, the socks one with its own scheme. The script
  // removal carries missing_ok, and the expected text keeps the script's line: under ProxyType=1
  // it is no longer in effect.
  const ValueChange changes[] = {
      {kProxyServer, text_value("127.0.0.1:2080")},
      {kProxyOverride, text_value("<local>;localhost;127.0.0.1")},
      {kAutoConfigUrl, std::nullopt, true},
      {kProxyEnable, number_value(1)},
  };
  ASSERT_TRUE(k->change(changes));
  EXPECT_EQ(writes_.load(), 1) << "a batch is one rewrite";
  EXPECT_EQ(contents(),
            "[Proxy Settings]\nProxyType=1\nReversedException=false\nProxy Config Script=http://pac\n"
            "httpProxy=http://127.0.0.1 2080\nhttpsProxy=http://127.0.0.1 2080\nsocksProxy=socks://127.0.0.1 2080\n"
            "NoProxyFor=<local>,localhost,127.0.0.1\n");
  EXPECT_EQ(text(kProxyServer), "127.0.0.1:2080");
  EXPECT_EQ(enabled(), 1u);

  ASSERT_TRUE(k->write(kProxyEnable, number_value(0)));
  EXPECT_EQ(enabled(), 0u);
  // Writing a script has to select ProxyType=2, since the script is not readable under other
  // types. Writing 0 afterwards must therefore leave the type alone, or the next read would lose
  // the script.
  ASSERT_TRUE(k->write(kAutoConfigUrl, text_value("http://other.pac")));
  EXPECT_EQ(text(kAutoConfigUrl), "http://other.pac");
  ASSERT_TRUE(k->write(kProxyEnable, number_value(0)));
  EXPECT_EQ(text(kAutoConfigUrl), "http://other.pac") << "disabling the proxy keeps the script";
  ASSERT_TRUE(k->remove(kProxyServer));
  EXPECT_EQ(text(kProxyServer), std::nullopt);
  EXPECT_EQ(k->remove(kProxyServer).error().key, kValueNotFound);
  // Writing is stricter than reading: a port that is not a number is refused here, while the same
  // kind of text already in the file is still shown as a host.
  EXPECT_FALSE(k->write(kProxyServer, text_value("host:notaport")));
  EXPECT_FALSE(k->write("ProxyOther", text_value("1")));
  EXPECT_FALSE(key(KeyAccess::kRead)->write(kProxyEnable, number_value(1))) << "a read-only key refuses changes";

  settings_->notify(Notification::kSettingsChanged);
  settings_->notify(Notification::kRefresh);
  EXPECT_EQ(announced_.load(), 1) << "KDE programs are told once per change notice";
}

TEST_F(KdeInternetSettingsTest, ALockedEntryRefusesTheOpenForChanges) {
  struct Case {
    const char* user;
    const char* system;
    const char* setting;
  };
  // A lock may sit on one entry, on the group or on the whole file, and also in the system-wide
  // file while the user's file is empty. The error names the entry, or the group when the lock is
  // wider than one entry.
  const Case cases[] = {
      {"[Proxy Settings]\nProxyType[$i]=0\n", "", "ProxyType"},
      {"[Proxy Settings]\nNoProxyFor[$i]=corp\n", "", "NoProxyFor"},
      {"[Proxy Settings][$i]\nProxyType=0\n", "", "Proxy Settings"},
      {"[$i]\n[General]\n", "", "Proxy Settings"},
      {"", "[Proxy Settings]\nhttpProxy[$i]=http://corp 3128\n", "httpProxy"},
  };
  for (const Case& c : cases) {
    // Both files are rewritten for each case, so a lock left by the previous case cannot cause the
    // refusal.
    write(c.user);
    test::write_file(dir_ / "xdg" / "kioslaverc", c.system);
    auto opened = settings_->open(KeyAccess::kReadWrite);
    ASSERT_FALSE(opened) << c.user << c.system;
    EXPECT_EQ(opened.error().key, "native.desktopProxyLocked");
    ASSERT_EQ(opened.error().values.size(), 2u);
    EXPECT_EQ(opened.error().values[0].second, c.setting);
    EXPECT_EQ(contents(), c.user) << "nothing was written";
    EXPECT_TRUE(settings_->open(KeyAccess::kRead)) << "reading is fine";
  }
  EXPECT_EQ(writes_.load(), 0);
}

TEST_F(KdeInternetSettingsTest, SavedEntriesPutTheFileBackExactly) {
  // Null and "" are separate cases because restoring must delete a file that was not there but
  // keep one that was empty. The others cover a carriage return, spaces around "=", a missing
  // final line feed, a file without the proxy group, and a group that appears twice.
  const char* cases[] = {
      nullptr,  // no file
      "",
      "[Proxy Settings]\nAuthMode=0\nNoProxyFor=\nProxy Config Script=\nProxyType=0\nReversedException=false\n"
      "ftpProxy=\nhttpProxy=\nhttpsProxy=\nsocksProxy=\n",
      "# kept\n[General]\nx = 1\n\n[Proxy Settings]\nProxyType=3\r\nhttpProxy = http://old:1/ \n\n[Z]\nq=\\s",
      "[Cache]\nMaxCacheSize=5120",
      "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\nReversedException=true\n"
      "NoProxyFor=a,b\n[Proxy Settings]\nhttpProxy=x\n",
  };
  for (const char* before : cases) {
    std::filesystem::remove(file());
    if (before) write(before);
    auto k = key();
    auto saved = k->save_entries();
    ASSERT_TRUE(saved && *saved) << (before ? before : "(none)");
    const ValueChange apply[] = {
        {kProxyServer, text_value("127.0.0.1:7890")},
        {kProxyOverride, text_value("<local>;localhost;127.0.0.1")},
        {kProxyEnable, number_value(1)},
    };
    ASSERT_TRUE(k->change(apply));
    EXPECT_EQ(text(kProxyServer), "127.0.0.1:7890");
    auto restored = k->restore_entries(**saved);
    ASSERT_TRUE(restored && *restored) << (restored ? "" : restored.error().describe());
    if (before) {
      EXPECT_EQ(contents(), before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file())) << contents();
    }
  }
}

TEST_F(KdeInternetSettingsTest, SavedEntriesAreCheckedBeforeAnythingIsWritten) {
  write("[Proxy Settings]\nProxyType=1\n");
  auto k = key();
  std::string good = **k->save_entries();
  // If `from` is not in the saved text, find gives npos and replace throws out_of_range. A change
  // of the saved format thus fails the test instead of passing an unaltered text off as a bad one.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Each text breaks one rule: valid JSON, a line that belongs to its key, an entry and not a
  // header, a single line once the JSON escape is decoded, a boolean file flag, no key left out,
  // and no unknown key.
  const std::string bad[] = {
      "not json",
      replaced(R"("ProxyType=1")", R"("httpProxy=http://evil 1")"),
      replaced(R"("ProxyType=1")", R"("[General]")"),
      replaced(R"("ProxyType=1")", R"("ProxyType=1\n[Other]")"),
      replaced(R"("file":true)", R"("file":1)"),
      replaced(R"("ProxyType":"ProxyType=1",)", ""),
      replaced(R"("lines":{)", R"("lines":{"Other":null,)"),
  };
  for (const std::string& saved : bad) {
    auto restored = k->restore_entries(saved);
    EXPECT_FALSE(restored) << saved;
    EXPECT_EQ(contents(), "[Proxy Settings]\nProxyType=1\n");
  }
  // Comparing with false demands a successful result that holds false. Entries of another store
  // are thus told apart from damaged ones, which give an error.
  EXPECT_EQ(k->restore_entries(R"({"store":"gsettings"})"), false) << "another store's entries are not ours";
}

}  // namespace
}  // namespace qm::platform
