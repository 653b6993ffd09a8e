/*
 * Runs the short modes: each reads one input file, checks or converts it, and turns the outcome
 * into stdout text and an exit code. The three mode functions pass a name, a size limit and a work
 * function to run_short, which handles everything around the work. The work functions touch
 * neither files nor descriptors; they return text or an error, and run_short prints one or logs
 * the other. A behaviour file can delay the run, add output, replace the work or override the exit
 * code.
 */
#include "subcommands.h"

#include <unistd.h>

#include <functional>
#include <thread>

#include "base/json.h"
#include "behaviour.h"
#include "config.h"
#include "core_log.h"
#include "input_file.h"
#include "output_bursts.h"
#include "rule_set_format.h"

namespace qm::core {

namespace {

constexpr std::size_t kCheckInputLimit = 8 * 1024 * 1024;
constexpr std::size_t kMrsInputLimit = 16 * 1024 * 1024;
// Bounds the decompressed text, separately from the input file, as a small frame can expand to far
// more than its own size.
constexpr std::size_t kMrsOutputLimit = 16 * 1024 * 1024;
constexpr std::size_t kImportInputLimit = 8 * 1024 * 1024;
constexpr std::size_t kSrsSourceLimit = 16 * 1024 * 1024;

// The real work of a mode: its stdout text, or the reason for refusing.
using ModeWork = std::function<Result<std::string>(const std::string& input)>;

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs a short mode with its behaviour knobs around the real work.
int run_short(std::string_view mode, const std::string& path, const std::vector<std::string>& argv,
              std::size_t input_limit, const ModeWork& work) {
  auto behaviour = load_behaviour(mode);
  auto input = read_input_file(path, input_limit);
  // Recorded before either failure is acted on, so a run with a refused behaviour file or
  // unreadable input leaves its event too, with start 0 or an empty config.
  record_event({{"event", "start"},
                {"mode", mode},
                {"start", behaviour ? behaviour->start_number : 0},
                {"pid", ::getpid()},
                {"argv", argv},
                {"config", input ? *input : std::string()}});
  if (!behaviour) {
    log_fatal("behaviour file refused: " + behaviour.error().describe());
    return 1;
  }
  const ShortBehaviour& knobs = behaviour->short_mode;
  if (knobs.sleep_ms > 0) sleep_ms(knobs.sleep_ms);
  play_bursts_blocking(knobs.output);
  // The parent neither waits for the child nor stops if fork fails. The child leaves through
  // _exit, so exit handlers do not run and inherited stdio buffers are not flushed a second time.
  if (knobs.grandchild_sleep_ms && ::fork() == 0) {
    // The grandchild keeps the inherited stdout open for a while.
    sleep_ms(*knobs.grandchild_sleep_ms);
    ::_exit(0);
  }
  int code = 0;
  // Configured output takes the place of the real work: the input is not examined, even an
  // unreadable one is not reported, and the code stays 0.
  if (knobs.stdout_text || knobs.stdout_bytes) {
    if (knobs.stdout_text) write_fd(1, *knobs.stdout_text);
    if (knobs.stdout_bytes) {
      std::string block(64 * 1024, 'x');
      for (std::uint64_t left = *knobs.stdout_bytes; left > 0;) {
        // The last block is cut to what is left: 65537 bytes go out as 65536 and then 1.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!write_fd(1, std::string_view(block).substr(0, n))) break;
        left -= n;
      }
    }
  } else if (!input) {
    log_fatal("cannot read the input: " + input.error().detail);
    code = 1;
  } else if (auto answer = work(*input); !answer) {
    // A refused configuration's line names the member at fault first, as
    // the client shows that line to the user.
    log_fatal(mode == "check" ? answer.error().detail : std::string(mode) + " refused the input: " + answer.error().detail);
    code = 1;
  } else {
    write_fd(1, *answer);
  }
  // With stdout closed while the process lives on, a reader can see the end of the output well
  // before the exit, provided no grandchild still holds the descriptor.
  if (knobs.close_stdout_then_sleep_ms) {
    ::close(1);
    sleep_ms(*knobs.close_stdout_then_sleep_ms);
  }
  // A configured exit code wins over the outcome, so a refused input can still end with 0 after
  // its FATAL line.
  return knobs.exit_code.value_or(code);
}

// Success is an empty string, which is why an accepted configuration prints nothing.
Result<std::string> check_work(const std::string& input) {
  auto config = parse_core_config(input);
  if (!config) return fail(config.error());
  return std::string();
}

Result<std::string> decode_mrs_work(const std::string& input) {
  if (!has_zstd_magic(input)) return fail("mrs.invalid", "not a compressed rule set (no zstd frame)");
  auto text = zstd_decompress(input, kMrsOutputLimit);
  if (!text) return fail("mrs.invalid", "zstd frame: " + text.error().key + " " + text.error().detail);
  auto document = parse_json_strict(*text);
  if (!document || !document->is_object()) return fail("mrs.invalid", "the frame does not hold a JSON object");
  // A missing member reads as an empty string and is refused by the next check.
  std::string behavior = document->value("behavior", std::string());
  if (behavior != "domain" && behavior != "ipcidr") return fail("mrs.invalid", "behavior: expected domain or ipcidr");
  return dump_json(*document) + "\n";
}

Result<std::string> import_work(const std::string& input) {
  std::string source;
  if (input.starts_with(kSrsMagic)) {
    // The version is the byte at index 3 and the frame starts at index 4. The size test comes
    // first, so that a file holding just the magic is not read past its end.
    if (input.size() < 4 || input[3] != kSrsVersion) return fail("srs.invalid", "unknown compiled rule-set version");
    auto text = zstd_decompress(std::string_view(input).substr(4), kSrsSourceLimit);
    if (!text) return fail("srs.invalid", "zstd frame: " + text.error().key);
    source = std::move(*text);
  } else {
    // Comments are removed only from text sources; what remains must pass the same strict parser
    // as a decompressed one.
    auto stripped = strip_json_comments(input);
    if (!stripped) return fail("source.invalid", stripped.error().key);
    source = std::move(*stripped);
  }
  auto document = parse_json_strict(source);
  if (!document) return fail("source.invalid", "not JSON: " + document.error().detail);
  auto rules = rules_of_source(*document);
  if (!rules) return fail(rules.error());
  // Only the rules are printed; other members of the source, such as its version, are dropped.
  return dump_json(Json{{"rules", *rules}}) + "\n";
}

}  // namespace

int check_mode(const std::string& path, const std::vector<std::string>& argv) {
  return run_short("check", path, argv, kCheckInputLimit, check_work);
}

int decode_mrs_mode(const std::string& path, const std::vector<std::string>& argv) {
  return run_short("decode-mrs", path, argv, kMrsInputLimit, decode_mrs_work);
}

int import_rule_set_mode(const std::string& path, const std::vector<std::string>& argv) {
  return run_short("import-rule-set", path, argv, kImportInputLimit, import_work);
}

}  // namespace qm::core
