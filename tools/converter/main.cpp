// sing-box-sub FILE --only-nodes --out -
//
// A stand-in for the subscription converter: reads the share-link list in
// FILE and prints a JSON array of sing-box outbounds on standard output.
// Exit codes: 0 done; 1 wrong command line; 2 input unreadable or larger than
// 2 MiB; 3 bad behaviour file. A behaviour file (see behaviour.h) may change
// any of this for tests.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "base/json.h"
#include "behaviour.h"
#include "platform/file_read.h"
#include "subscription.h"
#include "platform/fd_write.h"

namespace {

using qm::converter::Behaviour;

constexpr std::string_view kUsage = "usage: sing-box-sub FILE --only-nodes --out -\n";

// A reader that went away leaves nothing to tell.
void write_all(int fd, std::string_view bytes) { (void)qm::platform::write_all(fd, bytes); }

// The file's bytes, or nothing when it cannot be read or is over the limit;
// `why` then says which.
std::optional<std::string> read_input(const char* path, std::string& why) {
  auto data = qm::platform::read_regular_file(path, qm::converter::kMaxInputBytes, qm::platform::FinalLink::kFollow);
  if (data) return std::move(*data);
  if (data.error().failure == qm::platform::FileReadFailure::kTooLarge) {
    why = std::string(path) + ": input larger than " + std::to_string(qm::converter::kMaxInputBytes) + " bytes";
  } else {
    why = std::string(path) + ": " + data.error().text;
  }
  return std::nullopt;
}

void record_run(const Behaviour& b, int argc, char** argv, const std::optional<std::string>& input) {
  if (b.record_file.empty()) return;
  qm::Json line = {{"argv", qm::Json::array()}, {"input", input ? qm::Json(*input) : qm::Json(nullptr)}};
  for (int i = 0; i < argc; ++i) line["argv"].push_back(argv[i]);
  std::ofstream out(b.record_file, std::ios::app | std::ios::binary);
  out << qm::dump_json(line) << '\n';
}

std::filesystem::path program_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  qm::Result<Behaviour> loaded =
      qm::converter::load_behaviour(std::getenv(qm::converter::kBehaviourEnv.data()), program_dir());
  if (!loaded) {
    write_all(2, "sing-box-sub: " + loaded.error().detail + "\n");
    return 3;
  }
  Behaviour& b = *loaded;
  if (b.record_file.empty()) {
    if (const char* record = std::getenv(qm::converter::kRecordEnv.data())) b.record_file = record;
  }
  if (b.sleep.count() > 0) std::this_thread::sleep_for(b.sleep);
  if (b.grandchild_sleep && ::fork() == 0) {
    // The grandchild keeps the inherited standard output open.
    std::this_thread::sleep_for(*b.grandchild_sleep);
    ::_exit(0);
  }
  if (!b.stderr_text.empty()) write_all(2, b.stderr_text);

  bool args_ok = argc == 5 && std::string_view(argv[2]) == "--only-nodes" && std::string_view(argv[3]) == "--out" &&
                 std::string_view(argv[4]) == "-";
  std::string why;
  std::optional<std::string> input = args_ok ? read_input(argv[1], why) : std::nullopt;
  record_run(b, argc, argv, input);
  if (!args_ok && !b.stdout_text && !b.exit_code) {
    write_all(2, kUsage);
    return 1;
  }
  if (args_ok && !input && !b.stdout_text && !b.exit_code) {
    write_all(2, "sing-box-sub: " + why + "\n");
    return 2;
  }

  std::string output;
  if (b.stdout_text) {
    output = *b.stdout_text;
  } else if (b.invalid_output) {
    output = "this is not JSON\n";
  } else if (input) {
    output = qm::dump_json(qm::converter::convert_subscription(*input)) + "\n";
  }
  if (b.stdout_bytes) output = qm::converter::fit_output(std::move(output), *b.stdout_bytes);
  write_all(1, output);
  if (b.close_stdout_then_sleep) {
    ::close(1);
    std::this_thread::sleep_for(*b.close_stdout_then_sleep);
  }
  return b.exit_code.value_or(0);
}
