#include "sidecar/sidecar_runner.h"

#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include "testing/programs.h"
#include "testing/sidecar_test_util.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// The table probes both sides of this: 1000 bytes of output pass and 1001 are refused.
constexpr std::size_t kLimit = 1000;

struct LimitCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string knobs;  // the converter stand-in's behaviour file
  std::chrono::milliseconds timeout;
  std::optional<std::string> error;  // nothing: success
};

class RunnerLimitsTest : public testing::TestWithParam<LimitCase> {};

TEST_P(RunnerLimitsTest, AnswersAsTheTableSays) {
  const LimitCase& c = GetParam();
  TempDir dir;
  test::write_file(dir.path() / "knobs.json", c.knobs);
  // Declared after the directory, so the variable is restored before the file it names is removed.
  ScopedEnv knobs("QUENMOOR_CONVERTER_BEHAVIOUR", (dir.path() / "knobs.json").string());
  // Kept in scope for the whole run, since the file goes when its owner does.
  Result<SidecarInput> input = SidecarInput::create("vless://id@127.0.0.1:443#n1\n");
  ASSERT_TRUE(input.has_value());

  std::optional<platform::ProcessId> group;
  SidecarRun run{test::converter_path(),
                 {input->path().string(), "--only-nodes", "--out", "-"},
                 c.timeout,
                 kLimit,
                 test::spawn_recording(group)};
  auto started = std::chrono::steady_clock::now();
  Result<std::string> output = run_converter(run);
  auto took = std::chrono::steady_clock::now() - started;

  if (c.error) {
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().key, *c.error);
  } else {
    ASSERT_TRUE(output.has_value()) << output.error().describe();
  }
  // Whatever the outcome, nothing of the run is left, and nothing waited
  // for a sleeper beyond the deadline.
  ASSERT_TRUE(group.has_value());
  EXPECT_TRUE(test::group_gone_within(*group, 2s));
  // The slack is for a slow machine, yet stays far below the 60 s sleepers: a 300 ms row must be
  // back within 5.3 s.
  EXPECT_LT(took, c.timeout + 5s);
}

// The rows also settle which failure is reported. The flood has 10 s, so its error must come from
// the limit and not from the deadline, and exit code 1 discards output that was good. A program
// that closed its output but still runs, or a grandchild that holds it open, leaves the run
// unfinished until the 300 ms are up.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerLimitsTest,
    testing::Values(
        LimitCase{"output_of_exactly_the_limit", R"({"stdout_bytes":1000})", 10s, std::nullopt},
        LimitCase{"one_byte_over_the_limit", R"({"stdout_bytes":1001})", 10s, "native.converterOutputTooLarge"},
        LimitCase{"flood_while_running", R"({"stdout_bytes":5000000,"close_stdout_then_sleep_ms":60000})", 10s,
                  "native.converterOutputTooLarge"},
        LimitCase{"non_zero_exit_after_good_output", R"({"exit_code":1,"stderr_text":"secret reason"})", 10s,
                  "native.subscriptionConvertFailed"},
        LimitCase{"sleeper_past_the_deadline", R"({"sleep_ms":60000})", 300ms, "native.converterTimeout"},
        LimitCase{"output_closed_but_still_running", R"({"close_stdout_then_sleep_ms":60000})", 300ms,
                  "native.converterTimeout"},
        LimitCase{"grandchild_holds_the_output_open", R"({"grandchild_sleep_ms":60000})", 300ms,
                  "native.converterTimeout"}),
    [](const testing::TestParamInfo<LimitCase>& param_info) { return std::string(param_info.param.name); });

TEST(RunnerTest, ExactOutputComesBackByteForByte) {
  TempDir dir;
  // The inner newline and the trailing blanks would show any trimming or reformatting of the
  // output on its way back.
  test::write_file(dir.path() / "knobs.json", R"({"stdout_text":"[1,\n2]  \n"})");
  ScopedEnv knobs("QUENMOOR_CONVERTER_BEHAVIOUR", (dir.path() / "knobs.json").string());
  Result<std::string> output =
      run_converter(SidecarRun{test::converter_path(), {"x", "--only-nodes", "--out", "-"}, 10s, kLimit});
  ASSERT_TRUE(output.has_value()) << output.error().describe();
  EXPECT_EQ(*output, "[1,\n2]  \n");
}

// Standard error is read only when a run keeps it, and never beyond what
// it keeps; the outcome is the same either way.
TEST(RunnerTest, StandardErrorIsKeptUpToItsLimitOnlyWhenAsked) {
  TempDir dir;
  test::write_file(dir.path() / "knobs.json", R"({"exit_code":1,"stderr_text":"the reason, then more"})");
  ScopedEnv knobs("QUENMOOR_CONVERTER_BEHAVIOUR", (dir.path() / "knobs.json").string());
  // Against a text of 21 characters, 0 keeps nothing, 10 cuts it to "the reason", and 4096 keeps
  // it whole, as substr stops at the end of the string.
  for (std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{4096}}) {
    SidecarRun run{test::converter_path(), {"x", "--only-nodes", "--out", "-"}, 10s, kLimit};
    run.error_limit = limit;
    SidecarOutcome outcome = run_sidecar(run);
    ASSERT_FALSE(outcome.output.has_value());
    EXPECT_EQ(outcome.output.error().key, "native.subscriptionConvertFailed");
    EXPECT_EQ(outcome.errors, std::string("the reason, then more").substr(0, limit)) << limit;
  }
}

// A program that writes its standard error without pause is still ended at
// the deadline, and what is kept stays within the limit.
TEST(RunnerTest, AFloodOfStandardErrorDoesNotHoldTheDeadline) {
  TempDir dir;
  // 100,000,000 pieces of 4000 characters are some 400 GB, so the program cannot finish by itself
  // within 500 ms.
  test::write_file(dir.path() / "core.json",
                   R"({"check":{"output":[{"stream":"stderr","count":100000000,"text":")" + std::string(4000, 'e') +
                       R"("}],"sleep_ms":0}})");
  ScopedEnv knobs("QUENMOOR_CORE_BEHAVIOUR", (dir.path() / "core.json").string());
  Result<SidecarInput> input = SidecarInput::create("{}");
  ASSERT_TRUE(input.has_value());
  SidecarRun run{test::core_path(), {"check", "-c", input->path().string()}, 500ms, kLimit};
  run.error_limit = 1000;
  auto started = std::chrono::steady_clock::now();
  SidecarOutcome outcome = run_sidecar(run);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome.output.has_value());
  EXPECT_EQ(outcome.output.error().key, "native.converterTimeout");
  EXPECT_EQ(outcome.errors.size(), 1000u);
  EXPECT_LT(took, 3s);
}

TEST(RunnerTest, ProgramThatCannotRunGivesRunFailedNamingTheStartAndTheSystemTextOnlyInTheDetail) {
  TempDir dir;
  // A valid script, so the missing execute permission is what stops it; the second path of the
  // loop does not exist at all.
  fs::path not_executable = dir.path() / "sidecar";
  test::write_file(not_executable, "#!/bin/sh\necho no\n");
  ::chmod(not_executable.c_str(), 0600);
  for (const fs::path& program : {not_executable, dir.path() / "missing"}) {
    Result<std::string> output = run_converter(SidecarRun{program, {}, 5s, kLimit});
    ASSERT_FALSE(output.has_value()) << program;
    // The error's text is itself a JSON message, with the key of the failed start nested under its
    // values.
    Result<Json> message = parse_json_strict(output.error().text());
    ASSERT_TRUE(message.has_value()) << output.error().key;
    EXPECT_EQ((*message)["key"], "native.converterRunFailed");
    EXPECT_EQ((*message)["values"]["error"], "native.processSpawnFailed");
    EXPECT_NE(output.error().detail.find("os error"), std::string::npos) << output.error().describe();
  }
}

TEST(SidecarInputTest, PrivateExclusiveFileRemovedWithItsDirectory) {
  fs::path file;
  fs::path dir;
  {
    Result<SidecarInput> input = SidecarInput::create("credentials");
    ASSERT_TRUE(input.has_value()) << input.error().describe();
    file = input->path();
    dir = file.parent_path();
    EXPECT_EQ(test::read_file(file), "credentials");
    EXPECT_TRUE(file.filename().string().starts_with(".tmp"));
    EXPECT_EQ(file.filename().string().size(), 10u);
    struct stat file_stat{}, dir_stat{};
    ASSERT_EQ(::stat(file.c_str(), &file_stat), 0);
    ASSERT_EQ(::stat(dir.c_str(), &dir_stat), 0);
    EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
    EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
    EXPECT_NE(dir, fs::temp_directory_path());

    // Moving hands over the duty to remove: the file must survive the move, and go when `moved`
    // leaves the block.
    SidecarInput moved = std::move(*input);
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SidecarInputTest, TwoInputsNeverShareAPath) {
  // Both inputs are alive at once, so the second cannot simply reuse a path the first has given
  // up.
  Result<SidecarInput> a = SidecarInput::create("a");
  Result<SidecarInput> b = SidecarInput::create("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(test::read_file(a->path()), "a");
  EXPECT_EQ(test::read_file(b->path()), "b");
}

}  // namespace
}  // namespace qm
