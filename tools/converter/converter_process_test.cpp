// The converter as the client runs it: a program, a file, standard output
// and an exit code, with the behaviour knobs tests use to fake failures.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "behaviour.h"
#include "child_process.h"
#include "subscription.h"

namespace qm::converter {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 20s;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class ConverterProcess : public testing::Test {
 protected:
  fs::path input(std::string_view text) {
    fs::path p = dir_.path() / "input";
    write_text(p, text);
    return p;
  }

  Result<tools::RunOutput> run(const fs::path& file, std::string_view behaviour = {},
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    tools::ChildOptions options;
    options.argv = {QUENMOOR_CONVERTER_PATH, file.string(), "--only-nodes", "--out", "-"};
    std::string behaviour_path;
    if (!behaviour.empty()) {
      behaviour_path = (dir_.path() / "behaviour.json").string();
      write_text(behaviour_path, behaviour);
    }
    // Always set (empty: no knobs), so a behaviour file beside the built
    // program cannot leak in.
    env.emplace_back(kBehaviourEnv, behaviour_path);
    options.env = std::move(env);
    return tools::run_program(options, kDeadline);
  }

  tools::TempDir dir_{"quenmoor-converter"};
};

TEST_F(ConverterProcess, PrintsTheOutboundsOfTheFile) {
  std::string list = "trojan://pw@a.example:443#A\nvless://id@b.example:80#B\n";
  Result<tools::RunOutput> r = run(input(list));
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(r->status, 0) << r->err;
  Result<Json> out = parse_json_strict(r->out);
  ASSERT_TRUE(out.has_value()) << r->out;
  EXPECT_EQ(*out, convert_subscription(list));
  EXPECT_EQ(out->size(), 2u);
}

TEST_F(ConverterProcess, EmptyFileGivesAnEmptyArrayAndIsRecorded) {
  fs::path record = dir_.path() / "record.jsonl";
  Result<tools::RunOutput> r = run(input(""), {}, {{std::string(kRecordEnv), record.string()}});
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "[]\n");
  Result<Json> entry = parse_json_strict(tools::read_file(record).value_or(""));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)["input"], "");
}

TEST_F(ConverterProcess, RefusesBadCommandLinesAndOversizeInput) {
  Result<tools::RunOutput> missing = run(dir_.path() / "no-such-file");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 2);
  EXPECT_EQ(missing->out, "");

  Result<tools::RunOutput> at_limit = run(input(std::string(kMaxInputBytes, '\n')));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->status, 0);
  EXPECT_EQ(at_limit->out, "[]\n");

  Result<tools::RunOutput> over = run(input(std::string(kMaxInputBytes + 1, '\n')));
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 2);
  EXPECT_EQ(over->out, "");

  tools::ChildOptions options;
  options.argv = {QUENMOOR_CONVERTER_PATH, input("").string(), "--out", "-"};
  options.env = {{std::string(kBehaviourEnv), ""}};
  Result<tools::RunOutput> usage = tools::run_program(options, kDeadline);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->status, 1);
}

struct KnobCase {
  const char* name;
  std::string behaviour;
  int status;
  std::string out;  // exact standard output; "*" skips the check
  std::string err;  // expected standard error, when not empty
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const KnobCase& c, std::ostream* os) { *os << c.name; }

class ConverterKnobs : public ConverterProcess, public testing::WithParamInterface<KnobCase> {};

TEST_P(ConverterKnobs, ChangeWhatTheProgramDoes) {
  const KnobCase& c = GetParam();
  Result<tools::RunOutput> r = run(input("trojan://pw@a.example:443#A\n"), c.behaviour);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(r->status, c.status) << r->err;
  if (c.out != "*") {
    EXPECT_EQ(r->out, c.out);
  }
  if (!c.err.empty()) {
    EXPECT_NE(r->err.find(c.err), std::string::npos) << r->err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConverterKnobs,
    testing::Values(
        KnobCase{"exit_code_after_valid_output", R"({"exit_code":1,"stderr_text":"boom"})", 1, "*", "boom"},
        KnobCase{"stdout_text", R"({"stdout_text":"{}"})", 0, "{}", ""},
        KnobCase{"invalid_output", R"({"invalid_output":true})", 0, "this is not JSON\n", ""},
        KnobCase{"close_stdout_then_sleep", R"({"stdout_text":"[]","close_stdout_then_sleep_ms":50})", 0, "[]", ""},
        KnobCase{"unknown_knob", R"({"exit":1})", 3, "", "exit: unknown member"},
        KnobCase{"knob_of_wrong_type", R"({"sleep_ms":"5"})", 3, "", "sleep_ms"},
        KnobCase{"sleep_out_of_range", R"({"sleep_ms":600001})", 3, "", "sleep_ms"}),
    [](const testing::TestParamInfo<KnobCase>& p) { return std::string(p.param.name); });

TEST_F(ConverterProcess, StdoutBytesGivesExactlyThatMuchOutput) {
  // One byte over the client's 4 MiB limit, and exactly the limit: the
  // padding keeps the array valid, so only the size decides.
  for (std::uint64_t size : {4'194'305ull, 4'194'304ull}) {
    Result<tools::RunOutput> r = run(input("trojan://pw@a.example:443#A\n"),
                                     R"({"stdout_bytes":)" + std::to_string(size) + "}");
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out.size(), size);
    Result<Json> parsed = parse_json_strict(r->out);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), 1u);
  }
}

TEST_F(ConverterProcess, RecordsArgvAndInputAndHonoursABehaviourFileBesideTheProgram) {
  // A private copy of the program with its behaviour file beside it, and no
  // environment variable: the way a test gives one sidecar folder its own mode.
  fs::path program = dir_.path() / "sing-box-sub";
  fs::copy_file(QUENMOOR_CONVERTER_PATH, program);
  fs::path record = dir_.path() / "record.jsonl";
  write_text(dir_.path() / std::string(kBehaviourFileName),
             Json{{"exit_code", 4}, {"record_file", record.string()}}.dump());
  fs::path file = input("ss://x\n");

  tools::ChildOptions options;
  options.argv = {program.string(), file.string(), "--only-nodes", "--out", "-"};
  ASSERT_EQ(std::getenv(kBehaviourEnv.data()), nullptr) << "the test needs the variable unset";
  Result<tools::RunOutput> r = tools::run_program(options, kDeadline);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(r->status, 4) << r->err;
  EXPECT_EQ(r->out, "[]\n");

  std::optional<std::string> line = tools::read_file(record);
  ASSERT_TRUE(line.has_value());
  Result<Json> entry = parse_json_strict(*line);
  ASSERT_TRUE(entry.has_value()) << *line;
  EXPECT_EQ((*entry)["argv"], Json({program.string(), file.string(), "--only-nodes", "--out", "-"}));
  EXPECT_EQ((*entry)["input"], "ss://x\n");
}

}  // namespace
}  // namespace qm::converter
