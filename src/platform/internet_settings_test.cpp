// The Internet Settings value codec and both stores: the file store (what a
// later process sees, concurrent writers, damaged files, faults) and GNOME's
// GSettings through a keyfile backend, so no test touches the desktop.

#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/internet_settings.h"
#include "platform/internet_settings_file.h"
#include "platform/internet_settings_gnome.h"
#include "testing/faulty_internet_settings.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using test::TempDir;

// Lays units out low byte first and adds no terminator. A literal turned into a view ends before
// its first NUL, so cases that need NULs in the bytes pass a view with an explicit length.
std::string u16(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

TEST(InternetSettingsCodec, NumbersFollowTheRegistryRules) {
  struct Case {
    RawValue value;
    std::optional<std::uint32_t> number;
  };
  // Byte strings with NULs need the explicit length, or they would be cut short. The bytes 78 56
  // 34 12 as kDword and 12 34 56 78 as kDwordBigEndian are the same number. Three or eight bytes
  // give nothing, and neither a text "1" nor four binary bytes are converted.
  const Case cases[] = {
      {{ValueType::kDword, std::string("\x01\x00\x00\x00", 4)}, 1u},
      {{ValueType::kDword, std::string("\x78\x56\x34\x12", 4)}, 0x12345678u},
      {{ValueType::kDwordBigEndian, std::string("\x12\x34\x56\x78", 4)}, 0x12345678u},
      {{ValueType::kDword, std::string("\x01\x00\x00", 3)}, std::nullopt},
      {{ValueType::kDword, std::string(8, '\x01')}, std::nullopt},
      {{ValueType::kString, u16(u"1\0")}, std::nullopt},
      {{ValueType::kBinary, std::string("\x01\x00\x00\x00", 4)}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_number(c.value), c.number) << c.value.bytes.size();
}

TEST(InternetSettingsCodec, TextsFollowTheRegistryRules) {
  struct Case {
    RawValue value;
    std::optional<std::string> text;
  };
  // NULs at the end are dropped, and in a multi-string the inner ones become line feeds, so a,
  // NUL, b, NUL, NUL reads as "a\nb". Variables such as %HOST% are left unexpanded. A lone
  // surrogate costs only itself: the "A" after it survives.
  const Case cases[] = {
      {{ValueType::kString, u16(u"proxy:8080\0")}, "proxy:8080"},
      {{ValueType::kString, u16(std::u16string_view(u"a\0\0\0", 4))}, "a"},
      {{ValueType::kExpandString, u16(u"%HOST%:1\0")}, "%HOST%:1"},
      {{ValueType::kMultiString, u16(std::u16string_view(u"a\0b\0\0", 5))}, "a\nb"},
      {{ValueType::kString, u16(u"\xD83D\x0041")}, "\xEF\xBF\xBD" "A"},       // unpaired high surrogate
      {{ValueType::kString, u16(u"\xD83D\xDE00")}, "\xF0\x9F\x98\x80"},      // a pair
      {{ValueType::kString, u16(u"ab") + "\x01"}, "ab"},                       // odd last byte
      {{ValueType::kDword, std::string("\x01\x00\x00\x00", 4)}, std::nullopt},
      {{ValueType::kBinary, u16(u"x")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(c.value), c.text);
  // The emoji lies above U+FFFF, so this round trip passes through a surrogate pair in both
  // directions.
  EXPECT_EQ(read_text(text_value("h\xC3\xA9 \xF0\x9F\x98\x80")), "h\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(text_value("a").bytes, u16(std::u16string_view(u"a\0", 2)));
  // The byte FF can never occur in UTF-8, so it becomes one U+FFFD when the value is built, and
  // the text before it is kept.
  EXPECT_EQ(read_text(text_value("bad \xFF")), "bad \xEF\xBF\xBD");
}

std::shared_ptr<InternetSettingsFile> file_store(const std::filesystem::path& path) {
  return std::make_shared<InternetSettingsFile>(path, atomic_write_file);
}

// The inner scope destroys the first store and its key, so what is read afterwards can only come
// from the file. The "data" folder does not exist at the start, so the first write also has to
// create it.
TEST(InternetSettingsFile, ALaterStoreSeesTypedValuesExactly) {
  TempDir dir;
  const std::filesystem::path path = dir / "data" / "internet-settings.json";
  // Five bytes are no valid number, and read_number would refuse them. The store must still return
  // type and bytes unchanged, since judging a value is the codec's work.
  const RawValue odd{ValueType::kDwordBigEndian, std::string("\x00\x00\x00\x01\x02", 5)};
  const RawValue big{ValueType::kMultiString, std::string(200000, 'x')};
  {
    auto store = file_store(path);
    auto key = store->open(KeyAccess::kReadWrite);
    ASSERT_TRUE(key) << key.error().key;
    ASSERT_TRUE((*key)->write(kProxyEnable, odd));
    ASSERT_TRUE((*key)->write(kProxyOverride, big));
    ASSERT_TRUE((*key)->write(kProxyServer, text_value("x:1")));
    ASSERT_TRUE((*key)->remove(kProxyServer));
    EXPECT_EQ((*key)->remove(kProxyServer).error().key, kValueNotFound);
  }
  // Only the owner may read or write the file.
  EXPECT_EQ(test::mode_of(path), 0600u);
  auto key = file_store(path)->open(KeyAccess::kRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(*(*key)->read(kProxyEnable), odd);
  EXPECT_EQ(*(*key)->read(kProxyOverride), big);
  // Reading an absent value succeeds and holds nullopt, whereas removing one is an error with
  // kValueNotFound.
  EXPECT_EQ(*(*key)->read(kProxyServer), std::nullopt);
  EXPECT_FALSE((*key)->write(kProxyServer, text_value("x:1"))) << "a read-only key must refuse changes";
}

TEST(InternetSettingsFile, ADamagedFileIsReportedAndNeverOverwritten) {
  TempDir dir;
  // Besides plain garbage: text after the closing brace, an odd number of hex digits, an unknown
  // type name, a "data" member given twice, and an array where an object belongs.
  const char* bad_files[] = {
      "not json",
      R"({"values":{"ProxyEnable":{"data":"01000000","type":"dword"}}} trailing)",
      R"({"values":{"ProxyEnable":{"data":"0100000","type":"dword"}}})",
      R"({"values":{"ProxyEnable":{"data":"01000000","type":"qword"}}})",
      R"({"values":{"ProxyEnable":{"data":"01000000","type":"dword","data":"00"}}})",
      R"({"values":[]})",
  };
  for (const char* text : bad_files) {
    test::write_file(dir / "s.json", text);
    auto store = file_store(dir / "s.json");
    // The damage has to surface at the open. With no key in hand, a caller cannot go on to replace
    // the file with a fresh one.
    auto key = store->open(KeyAccess::kReadWrite);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().key, "native.systemProxySettingsInvalid") << key.error().describe();
    EXPECT_EQ(test::read_file(dir / "s.json"), text);
  }
}

// A write has to read the whole file, add its value and put the file back. Without a lock around
// those steps, two writers could start from the same content and the later one would drop the
// other's value. The names are distinct, so all 4 * 25 = 100 values must be there at the end.
TEST(InternetSettingsFile, ConcurrentWritersLoseNoUpdate) {
  TempDir dir;
  const auto path = dir / "s.json";
  constexpr int kWriters = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. Failures go into
    // an atomic counter, as an ASSERT in here would only leave the lambda and not end the test.
    writers.emplace_back([&, w] {
      auto store = file_store(path);  // a store object each, like separate processes
      auto key = store->open(KeyAccess::kReadWrite);
      if (!key) {
        ++failures;
        return;
      }
      for (int i = 0; i < kWrites; ++i) {
        if (!(*key)->write("writer" + std::to_string(w) + "-" + std::to_string(i), number_value(i))) ++failures;
      }
    });
  }
  // Joining comes before the counter and the file are checked, and before the locals that the
  // lambdas hold by reference go away.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto key = file_store(path)->open(KeyAccess::kRead);
  ASSERT_TRUE(key);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kWrites; ++i) {
      auto value = (*key)->read("writer" + std::to_string(w) + "-" + std::to_string(i));
      ASSERT_TRUE(value && *value) << w << "/" << i;
      EXPECT_EQ(read_number(**value), static_cast<std::uint32_t>(i));
    }
  }
}

TEST(InternetSettingsFile, InjectedFaultsFailTheOpenOrTheNthChangeOnly) {
  TempDir dir;
  auto store = std::make_shared<test::FaultyInternetSettings>(file_store(dir / "s.json"));
  store->set_faults(test::StoreFaults::refuse_open("Access is denied. (os error 5)"));
  EXPECT_EQ(store->open(KeyAccess::kRead).error().key, "Access is denied. (os error 5)");

  // Changes are counted from 1: the write of the enable flag passes, the server write fails, and
  // the third passes again. The reads then show that the failed change left nothing behind and did
  // not disturb the one after it.
  store->set_faults(test::StoreFaults::fail_change(2));
  auto key = store->open(KeyAccess::kReadWrite);
  ASSERT_TRUE(key);
  EXPECT_TRUE((*key)->write(kProxyEnable, number_value(1)));
  EXPECT_FALSE((*key)->write(kProxyServer, text_value("a:1")));
  EXPECT_TRUE((*key)->write(kProxyOverride, text_value("b")));
  EXPECT_EQ(*(*key)->read(kProxyServer), std::nullopt);
  EXPECT_EQ(read_text(**(*key)->read(kProxyOverride)), "b");
}

// Sets variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied into a string first, because the
  // pointer from getenv may no longer be valid after setenv. Name each variable once: a second
  // entry would save the value just set, and the destructor would put that back last.
  explicit ScopedEnv(std::vector<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // The environment belongs to the whole process, so no other thread should read or change it
  // while such an object is being built or destroyed.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // Nullopt means the variable was not set, which differs from set but empty. The names are kept
  // as pointers and must outlive the object.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The desktop is set to KDE on purpose, so a file store here proves that the variable is looked at
// before the desktop.
TEST(InternetSettingsFactory, TheVariableChoosesTheFileStoreOnAnyDesktop) {
  TempDir dir;
  const auto forced = dir / "forced.json";
  ScopedEnv env({{kProxySettingsFileVariable, forced.c_str()}, {"XDG_CURRENT_DESKTOP", "KDE"}});
  auto store = make_internet_settings(atomic_write_file);
  auto* file = dynamic_cast<InternetSettingsFile*>(store.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), forced);
}

TEST(InternetSettingsFactory, ADesktopWithoutProxySettingsGetsNoStore) {
  // The cast lets the list deduce const char* as its element type, which a plain nullptr would
  // prevent. The null entry stands for a variable that is not set at all.
  for (const char* desktop : {"XFCE", "LXQt", "i3", "", static_cast<const char*>(nullptr)}) {
    TempDir dir;
    // The home and config folders point into the empty temporary folder, so a stray file would
    // show up in the is_empty check. `env` is declared after `dir`, so the variables are restored
    // before the folder is removed.
    ScopedEnv env({{kProxySettingsFileVariable, nullptr}, {"XDG_CURRENT_DESKTOP", desktop},
                   {"XDG_CONFIG_HOME", dir.path().c_str()}, {"HOME", dir.path().c_str()}});
    EXPECT_EQ(make_internet_settings(atomic_write_file), nullptr) << (desktop ? desktop : "(unset)");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing is written";
  }
}

TEST(InternetSettingsFactory, KdeGetsItsKioslavercInTheConfigFolder) {
  TempDir dir;
  const std::string config = (dir / "config").string();
  const std::string system = (dir / "xdg").string();
  // The bus address names a socket that does not exist, so the notify below cannot reach a real
  // desktop session and has to cope with a failed connection.
  ScopedEnv env({{kProxySettingsFileVariable, ""}, {"XDG_CURRENT_DESKTOP", "KDE"},
                 {"XDG_CONFIG_HOME", config.c_str()}, {"XDG_CONFIG_DIRS", system.c_str()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  auto store = make_internet_settings(atomic_write_file);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(dynamic_cast<InternetSettingsFile*>(store.get()), nullptr);
  auto key = store->open(KeyAccess::kReadWrite);
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->write(kProxyEnable, number_value(1)));
  store->notify(Notification::kSettingsChanged);  // no bus: not an error
  // The file did not exist, so it holds just the group and the one entry written, with no blank
  // line on top and no entries for values nobody set.
  EXPECT_EQ(test::read_file(dir / "config" / "kioslaverc"), "[Proxy Settings]\nProxyType=1\n");
}

TEST(InternetSettingsFactory, TheDesktopVariablePicksTheStore) {
  // The variable is a list separated by colons, so "ubuntu:GNOME" matches by its second name.
  // Names are compared with their case, which is why "gnome" and "kde" choose no store.
  const std::pair<const char*, DesktopProxyStore> cases[] = {
      {"GNOME", DesktopProxyStore::kGnome}, {"ubuntu:GNOME", DesktopProxyStore::kGnome},
      {"Unity", DesktopProxyStore::kGnome}, {"Budgie:GNOME", DesktopProxyStore::kGnome},
      {"X-Cinnamon", DesktopProxyStore::kGnome}, {"KDE", DesktopProxyStore::kKde},
      {"XFCE", DesktopProxyStore::kNone}, {"LXQt", DesktopProxyStore::kNone},
      {"", DesktopProxyStore::kNone}, {"gnome", DesktopProxyStore::kNone},
      {"kde", DesktopProxyStore::kNone},
  };
  for (const auto& [desktop, expected] : cases) EXPECT_EQ(desktop_proxy_store(desktop), expected) << desktop;
}

TEST(InternetSettingsFile, ABatchIsOneRewriteOfTheFile) {
  TempDir dir;
  int writes = 0;
  // The writer is wrapped to count rewrites, and the lambda refers to the local `writes`, which is
  // declared before the store and so outlives it.
  InternetSettingsFile store(dir / "s.json", [&](const std::filesystem::path& path, std::string_view bytes) {
    ++writes;
    return atomic_write_file(path, bytes);
  });
  auto key = store.open(KeyAccess::kReadWrite);
  ASSERT_TRUE(key);
  const ValueChange changes[] = {
      {kProxyServer, text_value("127.0.0.1:2080")},
      {kProxyOverride, text_value("<local>")},
      {kAutoConfigUrl, std::nullopt, true},
      {kProxyEnable, number_value(1)},
  };
  ASSERT_TRUE((*key)->change(changes));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(read_text(**(*key)->read(kProxyServer)), "127.0.0.1:2080");
  EXPECT_EQ(read_number(**(*key)->read(kProxyEnable)), 1u);

  // The first change is valid, but the second removes an absent value without missing_ok, so the
  // whole batch fails. The flag stays 1 and the writer is not called again, unlike the one-by-one
  // InternetSettingsKey::change, which would already have stored the 0.
  const ValueChange missing[] = {{kProxyEnable, number_value(0)}, {kAutoConfigUrl, std::nullopt}};
  EXPECT_EQ((*key)->change(missing).error().key, kValueNotFound);
  EXPECT_EQ(read_number(**(*key)->read(kProxyEnable)), 1u) << "all or nothing";
  EXPECT_EQ(writes, 1);
}

// ---- GNOME, through a keyfile backend of its own ----

class GnomeInternetSettingsTest : public ::testing::Test {
 protected:
  // Skipping or a fatal failure in SetUp keeps the test body from running, so the bodies may use
  // key_ without a check. The schema is tested first because GSettings aborts the process when
  // asked for one that is not installed.
  void SetUp() override {
    if (!gnome_proxy_schema_installed()) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
    auto opened = open_gnome_internet_settings(dir_ / "keyfile");
    ASSERT_TRUE(opened) << opened.error().key;
    settings_ = *opened;
    auto key = settings_->open(KeyAccess::kReadWrite);
    ASSERT_TRUE(key);
    key_ = std::move(*key);
  }
  std::optional<std::string> text(std::string_view name) {
    auto value = key_->read(name);
    if (!value || !*value) return std::nullopt;
    return read_text(**value);
  }
  // Read straight after a write, so the tests depend on a change having reached the keyfile by the
  // time write returns.
  std::string keyfile() { return test::read_file(dir_ / "keyfile"); }

  // Members are destroyed in reverse order: the key goes before its store, and the folder with the
  // keyfile goes last.
  TempDir dir_;
  std::shared_ptr<InternetSettings> settings_;
  std::unique_ptr<InternetSettingsKey> key_;
};

TEST_F(GnomeInternetSettingsTest, ServerTextsMapOntoProtocolHostsAndBack) {
  struct Case {
    const char* written;
    const char* read_back;
    const char* in_keyfile;
  };
  // The cases share one store, so each write must also clear the protocols it does not name:
  // "socks=s:9" reads back alone although the case before set http and https. GNOME keeps an IPv6
  // host without brackets, so they are removed on writing and added on reading. The ftp part does
  // not come back.
  const Case cases[] = {
      {"127.0.0.1:2080", "127.0.0.1:2080", "host='127.0.0.1'"},
      {"http=a.example:3128;https=b.example:443", "http=a.example:3128;https=b.example:443", "host='b.example'"},
      {"http=p:1;https=p:1;socks=s:1080", "http=p:1;https=p:1;socks=s:1080", "host='s'"},
      {"socks=s:9", "socks=s:9", "port=9"},
      {"[::1]:8080", "[::1]:8080", "host='::1'"},
      {"http=p:1;ftp=f:21", "http=p:1", "port=1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(key_->write(kProxyServer, text_value(c.written))) << c.written;
    EXPECT_EQ(text(kProxyServer), c.read_back) << c.written;
    // The search covers the whole keyfile and does not check which protocol's section holds the
    // text; the read-back above covers that.
    EXPECT_NE(keyfile().find(c.in_keyfile), std::string::npos) << c.written << "\n" << keyfile();
  }
  ASSERT_TRUE(key_->remove(kProxyServer));
  EXPECT_EQ(text(kProxyServer), std::nullopt);
  EXPECT_EQ(key_->remove(kProxyServer).error().key, kValueNotFound);
  EXPECT_FALSE(key_->write(kProxyServer, text_value("host:notaport")));
}

TEST_F(GnomeInternetSettingsTest, EnableOverrideAndScriptMapBothWays) {
  auto enabled = [&] { return read_number(**key_->read(kProxyEnable)); };
  EXPECT_EQ(enabled(), 0u);
  // A big-endian number is accepted as well: the bytes 0 0 0 1 mean 1. The explicit length is
  // needed because the first byte is NUL.
  ASSERT_TRUE(key_->write(kProxyEnable, RawValue{ValueType::kDwordBigEndian, std::string("\0\0\0\1", 4)}));
  EXPECT_EQ(enabled(), 1u);
  EXPECT_NE(keyfile().find("mode='manual'"), std::string::npos) << keyfile();

  ASSERT_TRUE(key_->write(kProxyOverride, text_value("<local>;localhost;127.0.0.1")));
  EXPECT_EQ(text(kProxyOverride), "<local>;localhost;127.0.0.1");
  EXPECT_NE(keyfile().find("ignore-hosts=['<local>', 'localhost', '127.0.0.1']"), std::string::npos) << keyfile();
  ASSERT_TRUE(key_->remove(kProxyOverride));
  EXPECT_EQ(text(kProxyOverride), std::nullopt);

  EXPECT_EQ(text(kAutoConfigUrl), std::nullopt);
  // Writing a script moves GNOME away from the manual mode, so the enable flag drops to 0 although
  // nobody wrote it. Writing 0 after that must not switch the mode to none, or the script would be
  // lost.
  ASSERT_TRUE(key_->write(kAutoConfigUrl, text_value("http://wpad/wpad.dat")));
  EXPECT_EQ(text(kAutoConfigUrl), "http://wpad/wpad.dat");
  EXPECT_EQ(enabled(), 0u) << "a script is not a manual proxy";
  ASSERT_TRUE(key_->write(kProxyEnable, number_value(0)));
  EXPECT_EQ(text(kAutoConfigUrl), "http://wpad/wpad.dat") << "disabling the proxy keeps the script";
  // Removing the script is what finally turns the mode to 'none', as the keyfile check below
  // confirms.
  ASSERT_TRUE(key_->remove(kAutoConfigUrl));
  EXPECT_EQ(text(kAutoConfigUrl), std::nullopt);
  EXPECT_NE(keyfile().find("mode='none'"), std::string::npos) << keyfile();

  // A text is not converted to a number, and a name outside the four known values is refused
  // instead of being stored.
  EXPECT_FALSE(key_->write(kProxyEnable, text_value("1")));
  EXPECT_FALSE(key_->write("ProxyOther", text_value("1")));
  settings_->notify(Notification::kSettingsChanged);
  EXPECT_EQ(settings_->notification_count(Notification::kSettingsChanged), 1u);
}

}  // namespace
}  // namespace qm::platform
