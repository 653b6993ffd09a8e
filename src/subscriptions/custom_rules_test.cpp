/*
 * Exercises the import of a user's rule file, from the address and redirect checks through
 * reading, size limits, decoding and storing up to the registered command. The import tests call
 * the blocking body with scripted services and a temporary store, so a refusal can be checked
 * three ways: by its message, by the count of decodings and by the absence of a stored copy. The
 * dialog and command tests put a fake file dialog and a published connection view in front of that
 * body. The download tests replace the scripted fetch with the real one, against a local endpoint
 * server.
 */
#include "subscriptions/custom_rules.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/messages.h"
#include "connection/connection_record.h"
#include "host/runtime.h"
#include "host/state_store.h"
#include "subscriptions/subscriptions_commands.h"
#include "testing/file_dialog_fake.h"
#include "subscriptions/subscriptions_store.h"
#include "test_server.h"
#include "testing/command_runner.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

// Decodes every content to {"text": <bytes>} and counts its calls, so the
// tests see what reached the decoding without running the core.
struct ScriptedServices {
  // Runs on over all calls made through one object, so a test that wants a count for each case
  // makes a new object for each.
  int decoded = 0;
  // Keeps the fetch of `base` when it has one and replaces the decoding in any case, so a test can
  // combine its own or the real download with the scripted decoding.
  RuleImportServices services(RuleImportServices base = {}) {
    // Captures this object by pointer: it must outlive each call of the returned decode.
    base.decode = [this](std::string_view bytes) -> Result<Json> {
      ++decoded;
      // The first 16 bytes are enough to recognise the content, and keep the answer small for
      // files of several MiB.
      return Json{{"text", std::string(bytes.substr(0, 16))}};
    };
    // An empty std::function would throw when called; this one turns an unexpected download into
    // an ordinary failed import.
    if (!base.fetch) {
      base.fetch = [](const ParsedUrl&, const std::string&) -> Result<std::string> { return fail("no network here"); };
    }
    return base;
  }
};

// The file names in `dir`, in no particular order. With the error code overload a missing
// directory gives an empty list instead of an exception, so "nothing stored" needs no case of its
// own.
std::vector<std::string> stored(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(ValidateRulesUrl, AcceptsOnlyPlainHttpOrHttpsWithAHost) {
  struct Case {
    const char* text;
    bool http_or_https;
    bool https_only;
  };
  // A row is one text with its expected result under each scheme rule; plain http is where the two
  // differ. An empty fragment ("rules#") is refused like a full one, and a password without a user
  // name like any other userinfo. The loopback row shows that an address with a port is accepted.
  const Case cases[] = {
      {"https://example.com/rules.srs", true, true},
      {"HTTPS://Example.COM/a?b=c", true, true},
      {"http://127.0.0.1:8080/list.txt", true, false},
      {"ftp://example.com/rules", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"https://user@example.com/", false, false},
      {"https://user:pw@example.com/", false, false},
      {"https://:pw@example.com/", false, false},
      {"https://example.com/rules#", false, false},
      {"https://example.com/rules#part", false, false},
      {"https://exa mple.com/", false, false},
      {"https://example.com/\nx", false, false},
      {"example.com/rules", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    Result<ParsedUrl> open = validate_rules_url(c.text, RulesUrlSchemes::kHttpOrHttps);
    Result<ParsedUrl> strict = validate_rules_url(c.text, RulesUrlSchemes::kHttpsOnly);
    EXPECT_EQ(open.has_value(), c.http_or_https) << c.text;
    EXPECT_EQ(strict.has_value(), c.https_only) << c.text;
    if (!open) {
      EXPECT_EQ(open.error().key, "customRules.invalidUrl") << c.text;
    }
  }
  // The parsed form is normalised: scheme and host come back in lower case, while path and query
  // keep their bytes.
  EXPECT_EQ(validate_rules_url("HTTPS://Example.COM/a?b=c", RulesUrlSchemes::kHttpsOnly)->href,
            "https://example.com/a?b=c");
}

// The function answers the reason for a refusal, so has_value() being true means refused and false
// means the redirect may be followed.
TEST(CheckRulesRedirect, RefusesDowngradesAndForeignSchemes) {
  EXPECT_FALSE(check_rules_redirect("https://a.example/x", "https://b.example/y").has_value());
  EXPECT_FALSE(check_rules_redirect("http://a.example/x", "https://b.example/y").has_value());
  EXPECT_FALSE(check_rules_redirect("http://a.example/x", "http://b.example/y").has_value());
  // Host and path stay the same, so the step from https to http alone causes the refusal.
  EXPECT_TRUE(check_rules_redirect("https://a.example/x", "http://a.example/x").has_value());
  EXPECT_TRUE(check_rules_redirect("http://a.example/x", "ftp://a.example/x").has_value());
  EXPECT_TRUE(check_rules_redirect("http://a.example/x", "file:///etc/passwd").has_value());
}

TEST(ImportCustomRules, PickedFileIsDecodedStoredUnderItsDigestAndNamedByItsLastComponent) {
  TempDir tmp;
  ScriptedServices scripted;
  fs::path file = tmp / "my rules.yaml";
  write_file(file, "payload:\n  - DOMAIN,example.com\n");
  // Without a URL the import takes the file branch; a URL would win over the file if both were
  // set.
  RuleImportInput input{tmp / "custom-rule-sources", std::nullopt, "", file};

  Result<Json> first = import_custom_rules_blocking(input, scripted.services());
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  std::string digest = sha256_hex(read_file(file));
  EXPECT_EQ((*first)["source"], "my rules.yaml");
  EXPECT_EQ((*first)["size"], read_file(file).size());
  EXPECT_EQ((*first)["digest"], digest);
  // The scripted decoding's 16 bytes: "payload:" and the newline make 9, the indent and dash 4,
  // and "DOM" the last 3.
  EXPECT_EQ((*first)["text"], "payload:\n  - DOM");
  EXPECT_EQ(read_file(tmp / "custom-rule-sources" / digest), read_file(file));

  // The same bytes give the same digest and so the same file name: a repeated import succeeds and
  // leaves one copy, not two.
  Result<Json> again = import_custom_rules_blocking(input, scripted.services());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["digest"], digest);
  EXPECT_EQ(stored(tmp / "custom-rule-sources"), std::vector<std::string>{digest});
}

// A file past the limit of its form is refused by its size before it is
// decoded or stored, naming the file, its size and the limit: any file
// 8 MiB, a compressed rule set 2 MiB, text 1.5 MiB once trimmed.
TEST(ImportCustomRules, SizeLimitsOfEachForm) {
  TempDir tmp;
  const std::string text_limit(kMaxRuleTextBytes, 'r');
  struct Case {
    const char* name;
    std::string content;
    std::size_t limit;  // 0: imported
  };
  // Each form is tried at its limit and one byte past it. The prefix counts towards the size: 3
  // bytes of "SRS" and kRuleFileLimit - 3 more are exactly the limit, and - 2 is one over. For
  // text the trimmed length decides: list.txt is 7 bytes longer than the limit on disk and still
  // imported, while the one extra "r" in list-over.txt is refused. huge.txt meets the limit for
  // any file first, since reading stops it before its form is looked at.
  const Case cases[] = {
      {"binary.srs", "SRS" + std::string(kRuleFileLimit - 3, 'r'), 0},
      {"binary-over.srs", "SRS" + std::string(kRuleFileLimit - 2, 'r'), kRuleFileLimit},
      {"huge.txt", std::string(9 * 1024 * 1024, 'r'), kRuleFileLimit},
      {"packed.mrs", "\x28\xB5\x2F\xFD" + std::string(kMaxCompressedRuleSetBytes - 4, 'r'), 0},
      {"packed-over.mrs", "\x28\xB5\x2F\xFD" + std::string(kMaxCompressedRuleSetBytes - 3, 'r'),
       kMaxCompressedRuleSetBytes},
      {"list.txt", "\xEF\xBB\xBF \n" + text_limit + "\n\n", 0},
      {"list-over.txt", text_limit + "r\n", kMaxRuleTextBytes},
  };
  for (const Case& c : cases) {
    ScriptedServices scripted;
    fs::path file = tmp / c.name;
    write_file(file, c.content);
    // A store for each row, so a copy left by an imported row cannot be taken for one left by a
    // refused row.
    fs::path storage = tmp / ("store-" + std::string(c.name));
    Result<OrderedJson> imported = import_custom_rules_blocking({storage, std::nullopt, "", file}, scripted.services());
    if (!c.limit) {
      ASSERT_TRUE(imported.has_value()) << c.name << ": " << imported.error().describe();
      // The size reported is that of the raw bytes, with the byte order mark and the blanks that
      // the text limit leaves out.
      EXPECT_EQ((*imported)["size"], c.content.size());
      EXPECT_EQ(stored(storage).size(), 1u);
      // The record's members come in its own order, the decoded one last.
      std::vector<std::string> names;
      for (const auto& member : imported->items()) names.push_back(member.key());
      ASSERT_EQ(names.size(), 4u);
      EXPECT_EQ(names[0] + " " + names[1] + " " + names[2], "source size digest");
    } else {
      ASSERT_FALSE(imported.has_value()) << c.name;
      // Compares the whole message. For a file refused while it is read, the size in it is looked
      // up on disk, because the read error carries none.
      EXPECT_EQ(imported.error().text(),
                message_with_values("error.ruleFileTooLarge", {{"name", Json{{"literal", c.name}}},
                                                               {"size", Json(c.content.size())},
                                                               {"limit", Json(c.limit)}}))
          << c.name;
      EXPECT_EQ(scripted.decoded, 0) << c.name;
      // A successful import creates the store directory, so its absence shows that the import
      // ended before the writing step.
      EXPECT_FALSE(fs::exists(storage)) << c.name;
    }
  }
}

// An empty file or download is refused as empty, named as the user gave
// it, never as one past a limit; nothing is decoded or stored.
TEST(ImportCustomRules, AnEmptyFileOrDownloadIsRefusedAsEmptyAndNamed) {
  TempDir tmp;
  write_file(tmp / "empty.txt", "");
  RuleImportServices answering;
  // A download that succeeds with no content, which is a different case from a failed one. The
  // file row passes through the same services but does not call it.
  answering.fetch = [](const ParsedUrl&, const std::string&) -> Result<std::string> { return std::string(); };
  struct Case {
    RuleImportInput input;
    const char* name;
  };
  // The second name has lost its query, so the token in the address does not reach the message.
  const Case cases[] = {
      {{tmp / "store", std::nullopt, "", tmp / "empty.txt"}, "empty.txt"},
      {{tmp / "store", "https://lists.example/empty.txt?token=secret", "", std::nullopt},
       "https://lists.example/empty.txt"},
  };
  for (const Case& c : cases) {
    ScriptedServices scripted;
    Result<OrderedJson> empty = import_custom_rules_blocking(c.input, scripted.services(answering));
    ASSERT_FALSE(empty.has_value()) << c.name;
    EXPECT_EQ(empty.error().text(), message_with_values("customRules.emptyFile", {{"name", Json{{"literal", c.name}}}}));
    EXPECT_EQ(scripted.decoded, 0) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "store")) << c.name;
  }
}

// A download past the limit is named by its address as the user gave it,
// without its userinfo and query, with the size its answer announced.
TEST(ImportCustomRules, ADownloadPastTheLimitIsNamedByItsAddress) {
  TempDir tmp;
  struct Case {
    std::optional<std::uint64_t> announced;
  };
  // The second case has no announced size, and with no file on disk to measure either, the message
  // must leave the size out rather than give a wrong one.
  for (Case c : {Case{20'000'000}, Case{std::nullopt}}) {
    ScriptedServices scripted;
    RuleImportServices base;
    // Refuses as the real fetch does, with the bare key and perhaps a size; the import turns this
    // into the message that carries name and limit.
    base.fetch = [&c](const ParsedUrl&, const std::string&) -> Result<std::string> {
      MessageValues values;
      if (c.announced) values.emplace_back("size", Json(*c.announced));
      return fail_with("customRules.tooLarge", values);
    };
    Result<OrderedJson> imported = import_custom_rules_blocking(
        {tmp / "store", "https://lists.example/big.txt?token=secret", "", std::nullopt}, scripted.services(base));
    ASSERT_FALSE(imported.has_value());
    MessageValues values{{"name", Json{{"literal", "https://lists.example/big.txt"}}}, {"limit", Json(kRuleFileLimit)}};
    if (c.announced) values.emplace_back("size", Json(*c.announced));
    EXPECT_EQ(imported.error().text(), message_with_values("error.ruleFileTooLarge", values));
    EXPECT_EQ(scripted.decoded, 0);
    EXPECT_FALSE(fs::exists(tmp / "store"));
  }
}

TEST(ImportCustomRules, OnlyRegularFilesAreRead) {
  TempDir tmp;
  write_file(tmp / "real.txt", "DOMAIN,example.com");
  // The link points to a readable regular file, so it is refused for being a link and not for its
  // target.
  fs::create_symlink(tmp / "real.txt", tmp / "link.txt");
  // No writer ever opens this FIFO, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((tmp / "fifo.txt").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir.txt");
  for (const char* name : {"link.txt", "fifo.txt", "dir.txt"}) {
    ScriptedServices scripted;
    Result<Json> imported =
        import_custom_rules_blocking({tmp / "store", std::nullopt, "", tmp / name}, scripted.services());
    ASSERT_FALSE(imported.has_value()) << name;
    EXPECT_EQ(imported.error().key, "customRules.invalidFile") << name;
    EXPECT_FALSE(fs::exists(tmp / "store")) << name;
  }
  // A path that does not exist is a failed read, kept apart from an entry of the wrong kind.
  Result<Json> missing = import_custom_rules_blocking({tmp / "store", std::nullopt, "", tmp / "gone.txt"},
                                                      ScriptedServices().services());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().key, "customRules.readFailed");
  Result<Json> neither =
      import_custom_rules_blocking({tmp / "store", std::nullopt, "", std::nullopt}, ScriptedServices().services());
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().key, "customRules.invalidFile");
}

TEST(ImportCustomRules, RefusedDecodingStoresNothing) {
  TempDir tmp;
  write_file(tmp / "bad.json", "{\"not\":\"rules\"}");
  RuleImportServices services = ScriptedServices().services();
  // Replaced before any use, and it has to be: the scripted decode points to a temporary that
  // ended with the statement above. The content is read without trouble, so the refusal comes from
  // the decoding, the last step before the store is written.
  services.decode = [](std::string_view) -> Result<Json> { return fail("customRules.invalidFile"); };
  Result<Json> imported = import_custom_rules_blocking({tmp / "store", std::nullopt, "", tmp / "bad.json"}, services);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().key, "customRules.invalidFile");
  EXPECT_FALSE(fs::exists(tmp / "store"));
}

// The dialog's answer, waited for on a runtime of the test's own.
platform::FilePick pick_on_runtime(platform::FileDialog& dialog) {
  host::Runtime runtime(1, 1);
  std::future<platform::FilePick> pick =
      boost::asio::co_spawn(runtime.io(), pick_rule_file(dialog), boost::asio::use_future);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // give.
  EXPECT_EQ(pick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return pick.get();
}

TEST(PickRuleFile, OffersTheRuleSetFilterAndRelaysEveryOutcome) {
  platform::FakeFileDialog dialog;
  // With no answer scripted the fake reports a cancelled dialog: a result that holds an empty
  // optional, which is not an error.
  platform::FilePick cancelled = pick_on_runtime(dialog);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->has_value());
  ASSERT_EQ(dialog.requests().size(), 1u);
  const std::vector<platform::FileFilter> filters = dialog.requests()[0].filters;
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].name, "Rule sets");
  EXPECT_EQ(filters[0].extensions,
            (std::vector<std::string>{"srs", "json", "jsonc", "yaml", "yml", "txt", "list", "mrs"}));

  dialog.answer_with(std::optional<fs::path>("/home/u/rules.srs"));
  EXPECT_EQ(pick_on_runtime(dialog)->value(), fs::path("/home/u/rules.srs"));

  dialog.answer_with(fail("the chosen entry is not a local file"));
  EXPECT_FALSE(pick_on_runtime(dialog).has_value());

  // When the dialog's side lets go of the request, the waiting coroutine must still resume, with
  // the fallback error that pick_rule_file hands to await_answer.
  dialog.drop_answers();
  platform::FilePick dropped = pick_on_runtime(dialog);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().key, "the file dialog closed without answering");
}

TEST(SystemFileDialog, WithoutADisplayAnswersCancelled) {
  // With a display the system dialog could really open and wait for a user, so the test runs
  // without one.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "a display is present";
  std::shared_ptr<platform::FileDialog> dialog = platform::make_system_file_dialog();
  platform::FilePick pick = pick_on_runtime(*dialog);
  ASSERT_TRUE(pick.has_value());
  EXPECT_FALSE(pick->has_value());
}

// The command's own steps before the import body: the connection's view,
// the proxy rule and the dialog. One blocking thread, as the pool would look
// with the others taken.
class ImportCommand : public ::testing::Test {
 protected:
  ImportCommand() {
    state_->manage(board_);
    // Registered under the interface type, because the command asks the store for a
    // platform::FileDialog and not for the fake.
    state_->manage<platform::FileDialog>(dialog_);
    runner_.table().add_async("import_custom_rules", import_custom_rules);
    // A command that does nothing but need a blocking thread: it answers "free" once it gets one.
    runner_.table().add_blocking("blocking_probe", [](host::Invoke&) -> Result<Json> { return Json("free"); });
  }
  std::shared_ptr<PublishedConnection> board_ = std::make_shared<PublishedConnection>();
  std::shared_ptr<platform::FakeFileDialog> dialog_ = std::make_shared<platform::FakeFileDialog>();
  std::shared_ptr<host::StateStore> state_ = std::make_shared<host::StateStore>();
  // Declared last, since members are initialised in order and the runner takes state_.
  test::CommandRunner runner_{state_, 1, 1};
};

TEST_F(ImportCommand, APoisonedRecordAnswersAtOnceForFilesAndUrls) {
  ConnectionView poisoned;
  poisoned.poisoned = true;
  board_->publish(poisoned);
  // The poisoned view is checked before the proxy rule. The first call needs no proxy and is
  // refused all the same; the second, with no connection, would otherwise answer
  // customRules.proxyRequired.
  for (Json args : {Json{{"url", nullptr}, {"viaProxy", false}},
                    Json{{"url", "https://example.com/r.srs"}, {"viaProxy", true}}}) {
    Result<Json> answer = runner_.run("import_custom_rules", args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().key, "native.connectionBusy");
  }
  EXPECT_TRUE(dialog_->requests().empty());
}

TEST_F(ImportCommand, ViaProxyNeedsAConnectionOnlyForUrls) {
  // No view has been published by the test, so the board still holds its initial one, which is not
  // connected.
  Result<Json> refused = runner_.run("import_custom_rules", {{"url", "https://example.com/r.srs"}, {"viaProxy", true}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().key, "customRules.proxyRequired");

  // Without a URL the flag is ignored and the dialog opens; closing it
  // answers null.
  Result<Json> cancelled = runner_.run("import_custom_rules", {{"url", nullptr}, {"viaProxy", true}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().describe();
  // A closed dialog answers null and not an error, so the caller can tell "nothing chosen" from a
  // failure.
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(dialog_->requests().size(), 1u);
}

TEST_F(ImportCommand, OpenDialogsHoldNoPoolThread) {
  dialog_->keep_open();
  std::vector<std::shared_ptr<test::CallAnswers>> imports;
  // Unlike run, start returns without waiting for the answer, so the three calls are pending side
  // by side. With one blocking thread, a single dialog that held it would already starve the probe
  // below.
  for (int i = 0; i < 3; ++i) imports.push_back(runner_.start("import_custom_rules", {{"url", nullptr}, {"viaProxy", false}}));
  // Bounds the polling: if a dialog fails to open, the test ends at the assertion after the loop
  // instead of spinning on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dialog_->open_count() < imports.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(dialog_->open_count(), imports.size());
  // Three dialogs are open, and both pools still take work.
  EXPECT_EQ(runner_.run("blocking_probe", Json::object(), std::chrono::seconds(10)), Json("free"));
  // Still pending after the probe came back, so the probe did not merely run once the dialogs were
  // done.
  for (const auto& call : imports) EXPECT_FALSE(call->answered());
  dialog_->answer_open();
  for (const auto& call : imports) EXPECT_EQ(test::answer_of(call->wait()), Json(nullptr));
}

TEST_F(ImportCommand, ViaProxyIsRequired) {
  // The flag left out, null and of the wrong type: none falls back to a default, and the error
  // names the argument.
  for (Json args : {Json{{"url", nullptr}}, Json{{"url", "https://example.com/r.srs"}, {"viaProxy", nullptr}},
                    Json{{"viaProxy", "yes"}}}) {
    Result<Json> answer = runner_.run("import_custom_rules", args);
    ASSERT_FALSE(answer.has_value()) << dump_json(args);
    EXPECT_NE(answer.error().key.find("viaProxy"), std::string::npos) << answer.error().key;
  }
  // The arguments are read before the dialog is asked for, so a bad call does not bother the user
  // with one.
  EXPECT_TRUE(dialog_->requests().empty());
}

// Downloads from the loopback endpoints with the real HTTP client; the
// decoding stays scripted.
class RuleDownload : public ::testing::Test {
 protected:
  // In SetUp and not in a constructor, because ASSERT can only leave a function that returns void.
  // A server that fails to start thus ends the test before its body runs.
  void SetUp() override {
    auto started = tools::TestEndpointsServer::start(test::test_endpoints_path(), tmp_ / "state");
    ASSERT_TRUE(started.has_value()) << started.error().describe();
    server_.emplace(std::move(*started));
  }
  // Imports directly, without a proxy. The server's own CA file goes to the real fetch, so that
  // its https addresses verify.
  Result<Json> import_url(const std::string& url) {
    return import_custom_rules_blocking({tmp_ / "store", url, "", std::nullopt},
                                        scripted_.services(default_rule_import_services(server_->ca_file().string())));
  }
  // Declared before the server, which keeps its state in here: members are destroyed in reverse,
  // so the server goes first.
  TempDir tmp_;
  ScriptedServices scripted_;
  std::optional<tools::TestEndpointsServer> server_;
};

TEST_F(RuleDownload, BodyIsImportedWithTheUrlArgumentAsSource) {
  std::string url = server_->https("/big?bytes=1000");
  Result<Json> imported = import_url(url);
  ASSERT_TRUE(imported.has_value()) << imported.error().describe();
  // On success the source is the address as given, query included; it is in refusals that the
  // query is cut off.
  EXPECT_EQ((*imported)["source"], url);
  EXPECT_EQ((*imported)["size"], 1000u);
  EXPECT_EQ(read_file(tmp_ / "store" / (*imported)["digest"].get<std::string>()), std::string(1000, 'a'));
}

// A body of the download limit arrives whole (and, being text, is past the
// text's limit); one past it is read no further, named with the size its
// answer announced. Neither is decoded.
TEST_F(RuleDownload, BodySizeBoundary) {
  struct Case {
    std::size_t bytes;
    std::size_t limit;
  };
  // Both rows end in the same key, and the limit in the message tells the paths apart: the first
  // body is fetched whole and then measured as text, the second is refused by the fetch itself.
  for (Case c : {Case{kRuleFileLimit, kMaxRuleTextBytes}, Case{9 * 1024 * 1024, kRuleFileLimit}}) {
    std::string url = server_->http("/big?bytes=" + std::to_string(c.bytes));
    Result<Json> refused = import_url(url);
    ASSERT_FALSE(refused.has_value()) << c.bytes;
    // Named without its query, as every address in a refusal.
    MessageValues values{{"name", Json{{"literal", server_->http("/big")}}}, {"size", Json(c.bytes)}, {"limit", Json(c.limit)}};
    EXPECT_EQ(refused.error().text(), message_with_values("error.ruleFileTooLarge", values));
  }
  EXPECT_EQ(scripted_.decoded, 0);
}

TEST_F(RuleDownload, RedirectsStatusesAndDowngrades) {
  // "/big?bytes=10" in percent-encoding, so that its "?" and "=" stay inside the value of `to`.
  std::string target = "%2Fbig%3Fbytes%3D10";
  // Five redirects are exactly kRuleMaxRedirects and are followed to the 10 byte body; the sixth,
  // below, is one too many.
  Result<Json> five = import_url(server_->https("/redirect/5?to=" + target));
  ASSERT_TRUE(five.has_value()) << five.error().describe();
  EXPECT_EQ((*five)["size"], 10u);

  EXPECT_FALSE(import_url(server_->https("/redirect/6?to=" + target)).has_value());

  // https to plain http, even on this machine, is refused.
  std::string downgrade = server_->http("/big?bytes=10");
  std::string encoded;
  for (char c : downgrade) {
    // The cast matters: isalnum is undefined for a negative char.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') {
      encoded += c;
    } else {
      // Room for "%", two hex digits and the terminating null; ":" becomes "%3A".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  Result<Json> refused = import_url(server_->https("/redirect/1?to=" + encoded));
  ASSERT_FALSE(refused.has_value());
  // The redirect hook's refusal ends the request, so it arrives as a failed download, with the
  // hook's reason in the detail and not in the key.
  EXPECT_EQ(refused.error().key, "customRules.downloadFailed");
  EXPECT_NE(refused.error().detail.find("https to http"), std::string::npos) << refused.error().describe();

  // A 404 fails, and the account token in the query stays out of the text.
  Result<Json> missing = import_url(server_->http("/status/404?token=s3cret"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), R"({"key":"customRules.httpStatus","values":{"status":"404 Not Found"}})");
  EXPECT_EQ(missing.error().describe().find("s3cret"), std::string::npos) << missing.error().describe();
  // Only the one successful download was stored.
  EXPECT_EQ(stored(tmp_ / "store").size(), 1u);
}

}  // namespace
}  // namespace qm
