// The accelerator grammar, the shortcut rules and registration with its
// rollback, against recording global keys.

#include "desktop/shortcuts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/message_keys.h"
#include "platform/set_aside.h"
#include "testing/global_shortcuts_fake.h"
#include "testing/private_tmpfs.h"
#include "testing/temp_dir.h"
#include "testing/without_file_override.h"

namespace qm::desktop {
namespace {

using platform::FakeGlobalShortcuts;
using platform::KeyState;

KeyCombination combo(const char* text) { return *parse_accelerator(text); }

TEST(AcceleratorTest, Grammar) {
  struct Case {
    const char* text;
    const char* form;  // shortcut_text, or null when refused
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+A", "shift+control+KeyA"},
      {"ctrl + shift + a", "shift+control+KeyA"},
      {"Control+KeyA", "control+KeyA"},
      {"Alt+A", "alt+KeyA"},
      {"Option+1", "alt+Digit1"},
      {"Super+F5", "super+F5"},
      {"Cmd+Space", "super+Space"},
      {"CmdOrCtrl+Up", "control+ArrowUp"},
      {"Shift+A", "shift+KeyA"},
      {"Ctrl+F24", "control+F24"},
      {"Ctrl+F25", nullptr},
      {"Ctrl+", nullptr},
      {"Ctrl++A", nullptr},
      {"Ctrl+A+B", nullptr},
      {"Ctrl+Shift", nullptr},
      {"", nullptr},
      {"Ctrl+Nope", nullptr},
  };
  for (const Case& c : cases) {
    Result<KeyCombination> parsed = parse_accelerator(c.text);
    if (!c.form) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text(), "native.shortcutInvalid") << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(shortcut_text(*parsed), c.form) << c.text;
  }
  EXPECT_EQ(shortcut_id(combo("Ctrl+Shift+A")), shortcut_id(combo("CommandOrControl+Shift+A")));
  EXPECT_NE(shortcut_id(combo("Ctrl+Shift+A")), shortcut_id(combo("Ctrl+Alt+A")));
  EXPECT_NE(shortcut_id(combo("Ctrl+F1")), shortcut_id(combo("Ctrl+KeyA")));
}

TEST(ShortcutConfigTest, ExactlyTheFourFields) {
  Json good{{"enabled", true}, {"showWindow", "Alt+A"}, {"toggleConnection", ""}, {"toggleRoute", "Super+F5"}};
  Result<ShortcutConfig> parsed = parse_shortcut_config(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->toggle_route, "Super+F5");
  EXPECT_TRUE(parse_shortcut_config(Json::array({false, "a", "b", "c"})));
  Json extra = good;
  extra["fifth"] = 1;
  EXPECT_FALSE(parse_shortcut_config(extra));
  Json missing = good;
  missing.erase("enabled");
  EXPECT_FALSE(parse_shortcut_config(missing));
  EXPECT_FALSE(parse_shortcut_config(Json::array({false, "a", "b"})));
  EXPECT_EQ(dump_json(shortcut_config_json(ShortcutConfig{.enabled = true})),
            R"({"enabled":true,"showWindow":"CommandOrControl+Shift+A","toggleConnection":"CommandOrControl+Shift+X","toggleRoute":"CommandOrControl+Shift+M"})");
}

struct Harness {
  explicit Harness(std::string file_text = {}) {
    if (!file_text.empty()) test::write_file(dir / kShortcutsFile, file_text);
    auto owned = std::make_unique<FakeGlobalShortcuts>();
    keys = owned.get();
    ShortcutActions actions;
    actions.emit_action = [this](const std::string& id) { emitted.push_back(id); };
    actions.toggle_main_window = [this] { ++toggles; };
    controls = load_shortcut_config(std::move(owned), dir.path(), std::move(actions));
  }
  ShortcutStatus status() { return *controls->status(); }

  test::TempDir dir;
  FakeGlobalShortcuts* keys = nullptr;
  std::shared_ptr<ShortcutControls> controls;
  std::vector<std::string> emitted;
  int toggles = 0;
};

ShortcutConfig enabled_defaults() { return ShortcutConfig{.enabled = true}; }

TEST(ShortcutStartTest, FilesAtStart) {
  {
    Harness h;
    ShortcutStatus s = h.status();
    EXPECT_EQ(s.config, ShortcutConfig{});
    EXPECT_FALSE(s.registered);
    EXPECT_FALSE(s.error);
    EXPECT_FALSE(std::filesystem::exists(h.dir / kShortcutsFile)) << "never created at start";
  }
  // A file that cannot be used is left for the user, and its record is
  // kept beside it before the first save could write over it; the page is
  // told where. The same file at the next start is not kept twice.
  const std::pair<std::string, Json> bad[] = {
      {R"({"enabled":"yes","showWindow":"Alt+A","toggleConnection":"","toggleRoute":""})",
       Json{{"enabled", "yes"}, {"showWindow", "Alt+A"}, {"toggleConnection", ""}, {"toggleRoute", ""}}},
      {R"([true,"Alt+A","","",5])", Json::array({true, "Alt+A", "", "", 5})},
      {"{\"enabled\":tru", Json("{\"enabled\":tru")},
      // Over the settings' 64 KiB: still kept whole.
      {"[" + std::string(70 * 1024, ' ') + "1]", Json::array({1})},
  };
  for (const auto& [text, record] : bad) {
    Harness h(text);
    std::filesystem::path copy = h.dir / "shortcuts.dropped.json";
    EXPECT_EQ(h.status().error, Error(std::string(keys::kShortcutsSetAside), {},
                                      {{"path", Json{{"literal", copy.string()}}}}).text())
        << text.substr(0, 40);
    EXPECT_TRUE(h.keys->grabbed().empty());
    EXPECT_EQ(test::read_file(h.dir / kShortcutsFile), text) << "a bad file is left for the user";
    Result<std::vector<Json>> kept = read_set_aside(h.dir / kShortcutsFile);
    ASSERT_TRUE(kept) << kept.error().describe();
    ASSERT_EQ(kept->size(), 1u) << text.substr(0, 40);
    EXPECT_EQ(kept->front()["record"], record) << text.substr(0, 40);

    std::shared_ptr<ShortcutControls> again =
        load_shortcut_config(std::make_unique<FakeGlobalShortcuts>(), h.dir.path(), ShortcutActions{});
    EXPECT_EQ(again->status()->error, h.status().error);
    EXPECT_EQ(read_set_aside(h.dir / kShortcutsFile)->size(), 1u) << "kept once";
    ASSERT_TRUE(again->register_shortcuts(enabled_defaults(), true));
    EXPECT_EQ(read_set_aside(h.dir / kShortcutsFile)->front()["record"], record) << "the save keeps the copy";
  }
  {
    Harness h(R"({"enabled":true,"showWindow":"Alt+A","toggleConnection":"","toggleRoute":"Super+F5"})");
    EXPECT_TRUE(h.status().registered);
    EXPECT_EQ(h.keys->grabbed().size(), 2u);
  }
}

// A stored file the kept copy cannot hold (over its limit), or whose copy
// cannot be written (the copy and every name for a damaged one are folders
// in the way), is kept whole under a name of its own before any save can
// write over it, and the status names it; another start keeps it once.
TEST(ShortcutStartTest, AFileTheCopyCannotHoldIsKeptWholeBeforeASave) {
  const std::string huge = "{\"enabled\":" + std::string(2 * 1024 * 1024, ' ') + "true";
  struct Case {
    const char* name;
    std::string text;
    bool block_the_copy;
  };
  for (const Case& c : {Case{"over the copy's limit", huge, false},
                        Case{"the copy's names are folders", "{\"enabled\":tru", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_file(dir / kShortcutsFile, c.text);
    if (c.block_the_copy) {
      std::filesystem::create_directories(dir / "shortcuts.dropped.json" / "in-the-way");
      for (std::size_t n = 1; n <= kKeptNames; ++n) {
        std::filesystem::create_directories(damaged_copy_path(dir / "shortcuts.dropped.json", n) / "in-the-way");
      }
    }
    auto start = [&] { return load_shortcut_config(std::make_unique<FakeGlobalShortcuts>(), dir.path(), ShortcutActions{}); };
    std::shared_ptr<ShortcutControls> controls = start();
    std::filesystem::path kept = dir / "shortcuts.json.kept";
    EXPECT_EQ(controls->status()->error,
              Error(std::string(keys::kShortcutsSetAside), {}, {{"path", Json{{"literal", kept.string()}}}}).text());
    EXPECT_TRUE(test::read_file(kept) == c.text);
    EXPECT_EQ(start()->status()->error, controls->status()->error);
    EXPECT_FALSE(std::filesystem::exists(dir / "shortcuts.json.kept-2")) << "kept once";

    Result<ShortcutStatus> saved = controls->register_shortcuts(enabled_defaults(), true);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(test::read_file(dir / kShortcutsFile), dump_json(shortcut_config_json(enabled_defaults())));
    EXPECT_TRUE(test::read_file(kept) == c.text) << "the user's text is still there";
  }
}

// Where the file cannot be kept at all (every kept name is taken, or a
// folder is in its place), the status says so and names the file, and a
// save is refused and writes nothing, until the file can be kept or is
// gone.
TEST(ShortcutStartTest, AFileThatCannotBeKeptIsNeverWrittenOver) {
  test::TempDir dir;
  const std::string huge(2 * 1024 * 1024, '[');
  test::write_file(dir / kShortcutsFile, huge);
  for (std::size_t n = 1; n <= kKeptNames; ++n) test::write_file(kept_whole_path(dir / kShortcutsFile, n), "taken");
  std::shared_ptr<ShortcutControls> controls =
      load_shortcut_config(std::make_unique<FakeGlobalShortcuts>(), dir.path(), ShortcutActions{});
  std::string not_kept =
      Error(std::string(keys::kShortcutsNotKept), {}, {{"path", Json{{"literal", (dir / kShortcutsFile).string()}}}}).text();
  EXPECT_EQ(controls->status()->error, not_kept);
  Result<ShortcutStatus> refused = controls->register_shortcuts(enabled_defaults(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), not_kept);
  EXPECT_TRUE(test::read_file(dir / kShortcutsFile) == huge);

  // A name freed later: the save keeps the file first and says where.
  std::filesystem::remove(kept_whole_path(dir / kShortcutsFile, 4));
  Result<ShortcutStatus> saved = controls->register_shortcuts(enabled_defaults(), true);
  ASSERT_TRUE(saved) << saved.error().text();
  std::filesystem::path kept = kept_whole_path(dir / kShortcutsFile, 4);
  EXPECT_EQ(saved->error,
            Error(std::string(keys::kShortcutsKeptBeforeSave), {}, {{"path", Json{{"literal", kept.string()}}}}).text());
  EXPECT_TRUE(test::read_file(kept) == huge);

  // A folder where the file should be is left as it is.
  test::TempDir other;
  std::filesystem::create_directories(other / kShortcutsFile / "mine");
  std::shared_ptr<ShortcutControls> blocked =
      load_shortcut_config(std::make_unique<FakeGlobalShortcuts>(), other.path(), ShortcutActions{});
  EXPECT_EQ(blocked->status()->error,
            Error(std::string(keys::kShortcutsNotKept), {}, {{"path", Json{{"literal", (other / kShortcutsFile).string()}}}}).text());
  EXPECT_FALSE(blocked->register_shortcuts(enabled_defaults(), true));
  EXPECT_TRUE(std::filesystem::is_directory(other / kShortcutsFile / "mine"));
  // Once the user moved it away the save goes through.
  std::filesystem::rename(other / kShortcutsFile, other / "moved");
  EXPECT_TRUE(blocked->register_shortcuts(enabled_defaults(), true));
}

// On a full disk the kept copy cannot be written, but the file is still
// kept whole (a new name takes no room), and the save that does not fit
// leaves it. In a folder that cannot be written at all, the status says
// the file could not be kept and the save is refused before it is tried.
TEST(ShortcutStartTest, AFullDiskOrAReadOnlyFolderNeverCostsTheFile) {
  QM_IN_PRIVATE_TMPFS("1m", dir);
  const std::string bad = "[" + std::string(70 * 1024, ' ') + "1]";
  auto start = [](const std::filesystem::path& data) {
    return load_shortcut_config(std::make_unique<FakeGlobalShortcuts>(), data, ShortcutActions{});
  };
  std::filesystem::create_directories(dir / "full");
  std::filesystem::create_directories(dir / "read-only");
  test::write_file(dir / "full" / kShortcutsFile, bad);
  test::write_file(dir / "read-only" / kShortcutsFile, bad);
  test::fill_leaving(dir, 0);

  std::shared_ptr<ShortcutControls> full = start(dir / "full");
  std::filesystem::path kept = dir / "full" / "shortcuts.json.kept";
  EXPECT_EQ(full->status()->error,
            Error(std::string(keys::kShortcutsSetAside), {}, {{"path", Json{{"literal", kept.string()}}}}).text());
  EXPECT_FALSE(full->register_shortcuts(enabled_defaults(), true)) << "the disk is full";
  EXPECT_TRUE(test::read_file(dir / "full" / kShortcutsFile) == bad);
  EXPECT_TRUE(test::read_file(kept) == bad);

  std::filesystem::remove(dir / "filler");
  ASSERT_TRUE(test::remount_read_only(dir));
  std::shared_ptr<ShortcutControls> read_only = start(dir / "read-only");
  std::string not_kept = Error(std::string(keys::kShortcutsNotKept), {},
                               {{"path", Json{{"literal", (dir / "read-only" / kShortcutsFile).string()}}}}).text();
  EXPECT_EQ(read_only->status()->error, not_kept);
  Result<ShortcutStatus> refused = read_only->register_shortcuts(enabled_defaults(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), not_kept);
  EXPECT_TRUE(test::read_file(dir / "read-only" / kShortcutsFile) == bad);
}

// Whatever stands in the file's place that the start cannot read as
// settings (a link to nothing, a pipe, a file no one may read), and a link
// to settings kept elsewhere, is kept under a name of its own before a save
// puts a file there: the link as the link, with the target it names, and
// the file a link points to outside the folder is never written.
TEST(ShortcutStartTest, WhatStandsInTheFilesPlaceIsKeptBeforeASaveReplacesIt) {
  const std::string good = R"({"enabled":true,"showWindow":"Alt+A","toggleConnection":"","toggleRoute":""})";
  enum class Told { kAtStart, kAtSave };
  struct Case {
    const char* name;
    Told told;
  };
  for (const Case& c : {Case{"a link to nothing", Told::kAtStart}, Case{"a link to settings elsewhere", Told::kAtSave},
                        Case{"a pipe", Told::kAtStart}, Case{"a file no one may read", Told::kAtStart}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::TempDir elsewhere;
    std::filesystem::path file = dir / kShortcutsFile;
    std::string name = c.name;
    if (name == "a link to nothing") {
      std::filesystem::create_symlink("gone.json", file);
    } else if (name == "a link to settings elsewhere") {
      test::write_file(elsewhere / "mine.json", good);
      std::filesystem::create_symlink(elsewhere / "mine.json", file);
    } else if (name == "a pipe") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      test::write_file(file, good);
      std::filesystem::permissions(file, std::filesystem::perms::none);
    }
    struct stat before{};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    std::filesystem::path kept = kept_whole_path(file, 1);
    std::string kept_at_start =
        Error(std::string(keys::kShortcutsSetAside), {}, {{"path", Json{{"literal", kept.string()}}}}).text();
    std::string kept_at_save =
        Error(std::string(keys::kShortcutsKeptBeforeSave), {}, {{"path", Json{{"literal", kept.string()}}}}).text();

    test::WithoutFileOverride as_a_user;
    std::shared_ptr<ShortcutControls> controls =
        load_shortcut_config(std::make_unique<FakeGlobalShortcuts>(), dir.path(), ShortcutActions{});
    if (c.told == Told::kAtStart) {
      EXPECT_EQ(controls->status()->error, kept_at_start);
    } else {
      EXPECT_FALSE(controls->status()->error);
      EXPECT_EQ(controls->status()->config.show_window, "Alt+A") << "the settings it links to are read";
    }
    Result<ShortcutStatus> saved = controls->register_shortcuts(enabled_defaults(), true);
    ASSERT_TRUE(saved) << saved.error().text();
    if (c.told == Told::kAtSave) {
      EXPECT_EQ(saved->error, kept_at_save);
    }
    EXPECT_EQ(test::read_file(file), dump_json(shortcut_config_json(enabled_defaults())));
    struct stat after{};
    bool there = ::lstat(kept.c_str(), &after) == 0;
    EXPECT_TRUE(there) << "what stood there is kept";
    if (there) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    if (name == "a link to settings elsewhere") {
      EXPECT_EQ(test::read_file(elsewhere / "mine.json"), good) << "the file elsewhere is never written";
      if (there) {
        EXPECT_EQ(std::filesystem::read_symlink(kept), elsewhere / "mine.json");
      }
    }
    if (there && name == "a link to nothing") {
      EXPECT_EQ(std::filesystem::read_symlink(kept), "gone.json");
    }
  }
}

// A file a hand edit or an older client left with members missing or one
// more: what is there is kept and registered, what is missing takes the
// value a new user starts with, and the file stays as it was.
TEST(ShortcutStartTest, AFileWithMembersMissingKeepsWhatItHolds) {
  struct Case {
    const char* file;
    ShortcutConfig config;
  };
  const Case cases[] = {
      {R"({"enabled":true,"showWindow":"Alt+A"})",
       {true, "Alt+A", ShortcutConfig{}.toggle_connection, ShortcutConfig{}.toggle_route}},
      {R"({"showWindow":"Alt+A","toggleConnection":"","toggleRoute":""})", {false, "Alt+A", "", ""}},
      {R"({"enabled":true,"showWindow":"Alt+A","toggleConnection":"","toggleRoute":"","note":"mine"})",
       {true, "Alt+A", "", ""}},
      {R"([true,"Alt+B"])", {true, "Alt+B", ShortcutConfig{}.toggle_connection, ShortcutConfig{}.toggle_route}},
  };
  for (const Case& c : cases) {
    Harness h(c.file);
    ShortcutStatus s = h.status();
    EXPECT_EQ(s.config, c.config) << c.file;
    EXPECT_FALSE(s.error) << c.file;
    EXPECT_EQ(s.registered, c.config.enabled) << c.file;
    EXPECT_EQ(test::read_file(h.dir / kShortcutsFile), c.file);
  }
}

TEST(ShortcutRulesTest, ValidationRefusesAndChangesNothing) {
  struct Case {
    const char* name;
    ShortcutConfig config;
    const char* error;
  };
  const Case cases[] = {
      {"shift alone", {true, "Shift+A", "", ""}, "native.shortcutNeedsModifier"},
      {"same combination twice", {true, "Ctrl+Shift+A", "CommandOrControl+Shift+A", ""}, "native.shortcutDuplicate"},
      {"duplicate while disabled", {false, "Ctrl+Shift+A", "", "Control+Shift+KeyA"}, "native.shortcutDuplicate"},
      {"101 bytes", {true, "Ctrl+" + std::string(96, ' ') + "A", "", ""}, "native.shortcutInvalid"},
      {"unparseable", {true, "Ctrl+", "", ""}, "native.shortcutInvalid"},
  };
  for (const Case& c : cases) {
    Harness h;
    Result<ShortcutStatus> r = h.controls->register_shortcuts(c.config, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_TRUE(h.keys->grabbed().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(h.dir / kShortcutsFile)) << c.name;
  }
  Harness h;
  std::string hundred = "Ctrl+" + std::string(94, ' ') + "A";
  ASSERT_EQ(hundred.size(), 100u);
  EXPECT_TRUE(h.controls->register_shortcuts({true, hundred, "", ""}, false)) << "exactly 100 bytes is parsed";
}

TEST(ShortcutRegistrationTest, SaveRegistersByDifferenceAndWritesTheFile) {
  Harness h;
  Result<ShortcutStatus> r = h.controls->register_shortcuts(enabled_defaults(), true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->registered);
  EXPECT_EQ(h.keys->grabbed().size(), 3u);
  EXPECT_EQ(test::read_file(h.dir / kShortcutsFile), dump_json(shortcut_config_json(enabled_defaults())));

  // Swapping two combinations keeps both grabbed and swaps the actions.
  ShortcutConfig swapped = enabled_defaults();
  std::swap(swapped.toggle_connection, swapped.toggle_route);
  ASSERT_TRUE(h.controls->register_shortcuts(swapped, true));
  EXPECT_EQ(h.keys->grabbed().size(), 3u);
  h.keys->press(combo("CommandOrControl+Shift+X"));
  EXPECT_EQ(h.emitted, std::vector<std::string>{"toggle-route"});

  Result<ShortcutStatus> off = h.controls->register_shortcuts(ShortcutConfig{}, true);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->registered);
  EXPECT_TRUE(h.keys->grabbed().empty());

  Result<ShortcutStatus> none = h.controls->register_shortcuts({true, "", "", ""}, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->registered) << "enabled with nothing to register";
}

TEST(ShortcutRegistrationTest, ATakenCombinationRollsBack) {
  Harness h;
  ASSERT_TRUE(h.controls->register_shortcuts({true, "Alt+A", "", ""}, true));
  std::string file = test::read_file(h.dir / kShortcutsFile);
  h.keys->take(combo("Alt+B"));
  Result<ShortcutStatus> r = h.controls->register_shortcuts({true, "Alt+C", "Alt+B", ""}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"({"key":"native.shortcutUnavailable","values":{"shortcut":"alt+KeyB"}})");
  EXPECT_EQ(h.keys->grabbed(), std::vector<KeyCombination>{combo("Alt+A")}) << "the previous shortcut still works";
  EXPECT_EQ(test::read_file(h.dir / kShortcutsFile), file);
  EXPECT_EQ(h.status().config.show_window, "Alt+A");
  EXPECT_FALSE(h.status().error);
}

TEST(ShortcutRegistrationTest, ADesktopWithoutGlobalKeysSaysSo) {
  Harness h;
  h.keys->unsupported(true);
  Result<ShortcutStatus> r = h.controls->register_shortcuts({true, "Alt+A", "", ""}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native.shortcutsUnsupported");
  EXPECT_FALSE(std::filesystem::exists(h.dir / kShortcutsFile));
}

TEST(ShortcutRegistrationTest, ASessionWithoutGlobalShortcutsSaysSoBeforeAnySave) {
  Harness h;
  h.keys->not_offered(true);
  EXPECT_EQ(shortcut_status_json(h.status())["sessionOffers"], false);
  Result<ShortcutStatus> r = h.controls->register_shortcuts({true, "Alt+A", "", ""}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"({"key":"native.shortcutUnavailable","values":{"shortcut":"alt+KeyA"}})");
  EXPECT_FALSE(std::filesystem::exists(h.dir / kShortcutsFile));
  h.keys->not_offered(false);
  EXPECT_EQ(shortcut_status_json(h.status())["sessionOffers"], true);
}

TEST(ShortcutRegistrationTest, FailedReleaseAndFailedRollback) {
  Harness h;
  ASSERT_TRUE(h.controls->register_shortcuts({true, "Alt+A", "", ""}, false));
  h.keys->fail_releases(true);
  Result<ShortcutStatus> r = h.controls->register_shortcuts({true, "Alt+B", "", ""}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native.shortcutReleaseFailed");
  h.keys->fail_releases(false);
  EXPECT_TRUE(h.keys->is_grabbed(combo("Alt+A")));

  // The file cannot be written (its name is a directory): the old grab was
  // released, and grabbing it again fails too.
  std::filesystem::create_directory(h.dir / kShortcutsFile);
  h.keys->fail_grabs_after(1);
  Result<ShortcutStatus> w = h.controls->register_shortcuts({true, "Alt+C", "", ""}, true);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text(), "native.shortcutsRollbackFailed") << "the answer is the failed step's";
  ShortcutStatus s = h.status();
  EXPECT_FALSE(s.registered);
  EXPECT_EQ(s.error, "native.shortcutsRollbackFailed");
}

TEST(ShortcutHandlerTest, PressesActReleasesAndRecordingDoNot) {
  Harness h;
  ASSERT_TRUE(h.controls->register_shortcuts(enabled_defaults(), false));
  h.keys->press(combo("Ctrl+Shift+X"), KeyState::kReleased);
  EXPECT_TRUE(h.emitted.empty());
  h.controls->set_recording(true);
  h.keys->press(combo("Ctrl+Shift+X"));
  EXPECT_TRUE(h.emitted.empty());
  h.controls->set_recording(false);
  h.keys->press(combo("Ctrl+Shift+X"));
  h.keys->press(combo("Ctrl+Shift+M"));
  h.keys->press(combo("Ctrl+Shift+A"));
  EXPECT_EQ(h.emitted, (std::vector<std::string>{"toggle-connection", "toggle-route"}));
  EXPECT_EQ(h.toggles, 1);
  h.keys->press(combo("Ctrl+Shift+Z"));
  EXPECT_EQ(h.emitted.size(), 2u) << "not in the table";
}

}  // namespace
}  // namespace qm::desktop
