/*
 * Checks the log and link commands at two levels. The command tests build a call with its own
 * state store and a fake opener, so no desktop program starts and the requests can be inspected.
 * The folder tests redirect the client's directories into a temporary one through the environment.
 * The last group runs the real opener against a small shell script and reads back what that script
 * recorded.
 */
#include "shell/log_commands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/app_identity.h"
#include "base/log_buffer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "host/state_store.h"
#include "platform/paths.h"
#include "testing/opener_fake.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using platform::FakeOpener;
using test::TempDir;
using test::mode_of;
using test::read_file;
using test::write_file;

// A null member is left out of the call's state, which is how a test gets a command with that
// state missing.
struct Managed {
  std::shared_ptr<LogBuffer> logs;
  std::shared_ptr<FakeOpener> opener;
};

// The fake is registered as platform::Opener, the type the commands ask for.
host::Invoke call_with(const Managed& managed, std::string cmd, Json args = Json::object()) {
  auto state = std::make_shared<host::StateStore>();
  if (managed.logs) state->manage<LogBuffer>(managed.logs);
  if (managed.opener) state->manage<platform::Opener>(managed.opener);
  host::Invoke call;
  call.cmd = std::move(cmd);
  call.args = std::move(args);
  call.state = state;
  return call;
}

using ::qm::test::ScopedDataDir;

TEST(ReadLogs, AnswersTheBufferedLinesOldestFirst) {
  Managed managed{std::make_shared<LogBuffer>(), nullptr};
  for (int i = 0; i < 205; ++i) append_log_line(*managed.logs, "line " + std::to_string(i));
  host::Invoke call = call_with(managed, "read_logs");
  Result<Json> answer = read_logs(call);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 200u);
  // Compares the end only, because append_log_line puts a prefix before the text.
  EXPECT_TRUE(answer->front().get<std::string>().ends_with("  line 5"));
  EXPECT_TRUE(answer->back().get<std::string>().ends_with("  line 204"));
}

TEST(ReadLogs, WithoutTheBufferNamesTheMissingStateInTheLogOnly) {
  host::Invoke call = call_with(Managed{}, "read_logs");
  Result<Json> answer = read_logs(call);
  ASSERT_FALSE(answer.has_value());
  // The page gets a general key, while the field and command names stay in the detail.
  EXPECT_EQ(answer.error().key, "native.commandFailed");
  EXPECT_TRUE(answer.error().detail.starts_with("state not managed for field `core` on command `read_logs`"));
}

TEST(OpenExternal, OpensTheNormalisedLink) {
  Managed managed{nullptr, std::make_shared<FakeOpener>()};
  // The spaces go, scheme and host become lower case, port 443 is dropped as the default for
  // https, and an empty path becomes "/".
  host::Invoke call = call_with(managed, "open_external", {{"url", " HTTPS://Example.COM:443 "}});
  Result<Json> answer = open_external(call);
  ASSERT_TRUE(answer.has_value()) << answer.error().key;
  EXPECT_TRUE(answer->is_null());
  ASSERT_EQ(managed.opener->requests().size(), 1u);
  EXPECT_EQ(managed.opener->requests()[0].kind, FakeOpener::Request::Kind::kUrl);
  EXPECT_EQ(managed.opener->requests()[0].target, "https://example.com/");
}

TEST(OpenExternal, RefusalsReachNoProgram) {
  Managed managed{nullptr, std::make_shared<FakeOpener>()};
  // In turn: a local file, a link with user information, a trailing line break and a tg link
  // without slashes. Outer spaces are accepted in the test above, but a line break is not.
  for (const char* url : {"file:///etc/passwd", "https://user@example.com/", "https://example.com/\n", "tg:resolve"}) {
    host::Invoke call = call_with(managed, "open_external", {{"url", url}});
    Result<Json> answer = open_external(call);
    ASSERT_FALSE(answer.has_value()) << url;
    EXPECT_EQ(answer.error().key, "native.openUnsupported");
  }
  EXPECT_TRUE(managed.opener->requests().empty());
}

TEST(OpenExternal, OpenerFailureIsUnsupported) {
  Managed managed{nullptr, std::make_shared<FakeOpener>()};
  // The opener's own text must not become the key; open_external_url moves it to the detail.
  managed.opener->answer_with(fail("xdg-open exited with status 3"));
  host::Invoke call = call_with(managed, "open_external", {{"url", "https://example.com/"}});
  Result<Json> answer = open_external(call);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().key, "native.openUnsupported");
}

TEST(OpenExternal, ArgumentFailures) {
  Managed managed{nullptr, std::make_shared<FakeOpener>()};
  // The arguments default to an empty object, so url is absent here, whereas the array below is
  // present but of the wrong kind.
  host::Invoke missing = call_with(managed, "open_external");
  EXPECT_EQ(open_external(missing).error().text(), R"({"key":"native.argumentMissing","values":{"name":{"literal":"url"}}})");
  host::Invoke wrong = call_with(managed, "open_external", {{"url", Json::array()}});
  EXPECT_EQ(open_external(wrong).error().text(), R"({"key":"native.argumentInvalid","values":{"expected":"native.argumentKindText","name":{"literal":"url"}}})");
}

// The folder shown and opened is the one the log file is written to, with
// the data folder of a test run and with the desktop's state folder.
TEST(LogDirectory, NamesTheFolderOfTheLogFileWithoutCreatingIt) {
  TempDir tmp;
  host::Invoke call = call_with(Managed{}, "log_directory");
  {
    // The override ends with this block, so the second half of the test resolves the folder again
    // without it.
    ScopedDataDir data(tmp / "data");
    Result<Json> answer = log_directory(call);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json((tmp / "data/logs").string()));
    EXPECT_EQ(*answer, Json(platform::resolve_app_dirs(kAppIdentifier).logs.string()));
  }
  test::ScopedEnv no_data("QUENMOOR_DATA_DIR", "");
  // With no data folder in force, the path is this folder, then kAppIdentifier, then "logs".
  test::ScopedEnv state("XDG_STATE_HOME", (tmp / "state").string());
  Result<Json> answer = log_directory(call);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Json((tmp / "state" / kAppIdentifier / "logs").string()));
  // Neither root exists after both answers, so the command only computed the path.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "state"));
}

TEST(OpenLogDirectory, CreatesThePrivateDirectoryAndOpensTheSameFolder) {
  TempDir tmp;
  // Neither "data" nor "deeper" exists yet, so the command has to create the whole chain down to
  // "logs".
  ScopedDataDir data(tmp / "data/deeper");
  Managed managed{nullptr, std::make_shared<FakeOpener>()};
  host::Invoke call = call_with(managed, "open_log_directory");
  Result<Json> answer = open_log_directory(call);
  ASSERT_TRUE(answer.has_value()) << answer.error().key;
  EXPECT_EQ(mode_of(tmp / "data/deeper/logs"), 0700u);
  ASSERT_EQ(managed.opener->requests().size(), 1u);
  EXPECT_EQ(managed.opener->requests()[0].kind, FakeOpener::Request::Kind::kPath);
  host::Invoke named = call_with(managed, "log_directory");
  // Both commands run under the same environment, so the folder opened must equal the folder
  // named.
  EXPECT_EQ(Json(managed.opener->requests()[0].target), log_directory(named).value());
}

TEST(OpenLogDirectory, FailuresAnswerTheirText) {
  TempDir tmp;
  // A plain file in the middle of the path makes creating the folder fail with ENOTDIR, which does
  // not depend on the user's permissions as a read-only folder would.
  write_file(tmp / "file", "x");
  Managed managed{nullptr, std::make_shared<FakeOpener>()};
  {
    ScopedDataDir data(tmp / "file/data");
    host::Invoke call = call_with(managed, "open_log_directory");
    Result<Json> opened = open_log_directory(call);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().key, "native.fileWriteFailed");
    EXPECT_NE(opened.error().detail.find("Not a directory (os error 20)"), std::string::npos) << opened.error().detail;
    // The failed create returns before the opener is asked.
    EXPECT_TRUE(managed.opener->requests().empty());
  }
  ScopedDataDir data(tmp / "ok");
  // Unlike open_external, this command hands the opener's error on unchanged, so its text arrives
  // as the key.
  managed.opener->answer_with(fail("xdg-open exited with status 4"));
  host::Invoke call = call_with(managed, "open_log_directory");
  EXPECT_EQ(open_log_directory(call).error().key, "xdg-open exited with status 4");
}

TEST(LossyUtf8, ReplacesEachInvalidPartOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The longest valid start of a sequence gives one replacement: E4 B8 begins a three-byte
  // character, so the pair gives one. C0 can never start a character, so C0 AF gives two. A0 may
  // not follow ED (surrogates) nor 90 follow F4 (beyond U+10FFFF), so there each byte counts
  // alone. The literal "a\xFF" "b" is split because b would otherwise be read as another hex
  // digit.
  for (const Case& c : std::vector<Case>{{"plain/ä中😀", "plain/ä中😀"},
                                         {"a\xFF" "b", "a" + r + "b"},
                                         {"\xE4\xB8", r},
                                         {"\xE4\xB8x", r + "x"},
                                         {"\xC0\xAF", r + r},
                                         {"\xED\xA0\x80", r + r + r},
                                         {"\xF4\x90\x80\x80", r + r + r + r}}) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
  }
}

// The Linux opener, run against a stand-in for xdg-open that records what
// it was given and which descriptors it holds.
class SystemOpenerTest : public ::testing::Test {
 protected:
  // The scripts of one test share a path, so a second call overwrites the first; use the earlier
  // opener before making the next.
  std::filesystem::path stand_in(const std::string& body) {
    std::filesystem::path script = tmp_ / "opener.sh";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  std::string recording() const { return read_file(tmp_ / "out"); }
  std::string out_path() const { return (tmp_ / "out").string(); }

  TempDir tmp_;
};

TEST_F(SystemOpenerTest, PassesOneArgumentWithNullStreamsAndNoOtherDescriptors) {
  // A descriptor of ours without CLOEXEC must not reach the child.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  struct stat st{};
  ::fstat(leak[0], &st);
  // Linux shows a pipe under /proc/<pid>/fd by its inode number, so this text identifies exactly
  // our pipe in the child's listing.
  std::string leaked = "pipe:[" + std::to_string(st.st_ino) + "]";

  // The script records its argument count, first argument and descriptors in a .part file and then
  // renames it, so the recording appears only when complete.
  auto opener = platform::make_opener(
      // The descriptors are listed before any redirection of the script's own.
      stand_in("fds=$(ls -l /proc/$$/fd); printf '%s\\n%s\\n' \"$#|$1\" \"$fds\" > " + out_path() + ".part; mv " +
               out_path() + ".part " + out_path()),
      std::chrono::seconds(10));
  // A shell would split this at the space and semicolon and run the substitution. The expected
  // "1|" followed by the same text shows that it arrived as one literal argument.
  Status opened = opener->open_url("https://example.com/a b;$(reboot)");
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(opened.has_value()) << opened.error().key;

  std::string out = recording();
  EXPECT_TRUE(out.starts_with("1|https://example.com/a b;$(reboot)\n")) << out;
  EXPECT_NE(out.find(" 0 -> /dev/null"), std::string::npos) << out;
  EXPECT_NE(out.find(" 1 -> /dev/null"), std::string::npos) << out;
  EXPECT_NE(out.find(" 2 -> /dev/null"), std::string::npos) << out;
  EXPECT_EQ(out.find(leaked), std::string::npos) << out;
}

TEST_F(SystemOpenerTest, DirectoriesArePassedAsAbsolutePaths) {
  auto opener = platform::make_opener(stand_in("echo \"$1\" > " + out_path()), std::chrono::seconds(10));
  ASSERT_TRUE(opener->open_path(tmp_.path()).has_value());
  EXPECT_EQ(recording(), tmp_.path().string() + "\n");
}

TEST_F(SystemOpenerTest, FailuresAreReported) {
  auto failing = platform::make_opener(stand_in("exit 4"), std::chrono::seconds(10));
  // What the page shows is a message with the exit status as a value; the
  // system's words stay in the detail, for the log.
  Error ended = failing->open_url("https://example.com/").error();
  EXPECT_EQ(ended.key, "native.fileOpenFailed");
  EXPECT_NE(ended.text().find("native.exitCode"), std::string::npos) << ended.text();

  auto missing = platform::make_opener(tmp_ / "no-such-opener", std::chrono::seconds(10));
  // The program cannot be started at all, which has its own key, apart from a program that ran and
  // returned a non-zero status.
  Error unstarted = missing->open_url("https://example.com/").error();
  EXPECT_EQ(unstarted.key, "native.processSpawnFailed");
  EXPECT_NE(unstarted.detail.find("No such file or directory"), std::string::npos) << unstarted.detail;

  auto any = platform::make_opener(stand_in("echo ran > " + out_path()), std::chrono::seconds(10));
  // Text starting with a dash could be taken for an option. The script would have created "out",
  // so its absence shows that the refusal came before the start.
  EXPECT_FALSE(any->open_url("--help").has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "out"));
}

TEST_F(SystemOpenerTest, AnOpenerThatStaysRunningCountsAsOpened) {
  // exec turns the shell into sleep itself, so no second process is left behind. It runs for two
  // seconds against a limit of 100 ms, and reaching the limit is reported as success.
  auto opener = platform::make_opener(stand_in("exec sleep 2"), std::chrono::milliseconds(100));
  EXPECT_TRUE(opener->open_url("https://example.com/").has_value());
}

}  // namespace
}  // namespace qm
