/*
 * Identifies a core process across runs of the client by its process id, start time and
 * configuration file. The identity is taken from the running process, stored as a small JSON
 * object, read back under strict checks and finally compared with a live process. An id alone
 * would not do, because the system gives it out again. Whatever cannot be read or does not fit
 * ends as "no record" or "not the recorded core", so callers need no error handling of their own
 * there.
 */
#include "connection/own_core_record.h"

#include <limits>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/port_owners.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecordLimit = 16 * 1024;
// A core's command line is four arguments; a longer one is not ours.
constexpr std::size_t kCommandLineLimit = 16 * 1024;

// The kernel ends each argument with a NUL, so "core\0run\0-c\0/d/p\0" gives four entries and no
// empty fifth. An empty argument in the middle is kept, which keeps the count right. An unreadable
// file gives no arguments, and that fails the count in is_recorded_core.
std::vector<std::string> command_line_of(platform::ProcessId pid) {
  Result<std::string> text = platform::read_regular_file_or_fail("/proc/" + std::to_string(pid) + "/cmdline",
                                                                 kCommandLineLimit, platform::FinalLink::kFollow);
  std::vector<std::string> args;
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

}  // namespace

std::optional<OwnCoreRecord> own_core_record_of(platform::ProcessId pid, const fs::path& profile) {
  std::optional<platform::PortListener> process = platform::describe_process(pid);
  if (!process || process->started.empty()) return std::nullopt;
  return OwnCoreRecord{pid, process->started, profile};
}

Status write_own_core_record(const fs::path& file, const OwnCoreRecord& record) {
  Json text{{"pid", record.pid}, {"started", record.started}, {"profile", record.profile.string()}};
  return atomic_write_file_flushed(file, dump_json(text), WriteFlush::kReplaceOnly);
}

std::optional<OwnCoreRecord> read_own_core_record(const fs::path& file) {
  Result<std::string> text = platform::read_regular_file_or_fail(file, kRecordLimit);
  if (!text) return std::nullopt;
  Result<Json> json = parse_json_strict(*text);
  if (!json || !json->is_object() || json->size() != 3) return std::nullopt;
  auto pid = json->find("pid");
  auto started = json->find("started");
  auto profile = json->find("profile");
  if (pid == json->end() || !pid->is_number_integer() || started == json->end() || !started->is_string() ||
      profile == json->end() || !profile->is_string()) {
    return std::nullopt;
  }
  std::int64_t id = pid->get<std::int64_t>();
  // The range is checked in 64 bits before the cast: with a 32-bit id type, 4294967298 would
  // otherwise turn into process 2. Ids up to 1 are refused, init among them.
  if (id <= 1 || id > std::numeric_limits<platform::ProcessId>::max()) return std::nullopt;
  OwnCoreRecord record{static_cast<platform::ProcessId>(id), started->get<std::string>(),
                       fs::path(profile->get<std::string>())};
  if (record.started.empty() || !record.profile.is_absolute()) return std::nullopt;
  return record;
}

bool is_recorded_core(platform::ProcessId pid, const std::string& started, const OwnCoreRecord& record,
                      const fs::path& record_file) {
  // Without the test for empty, two unknown start times would count as equal.
  if (pid != record.pid || started.empty() || started != record.started) return false;
  // The configuration it runs lies in the folder the record is kept in: our
  // own data folder.
  if (record.profile.parent_path() != record_file.parent_path()) return false;
  std::vector<std::string> args = command_line_of(pid);
  // args[0] is not compared, since whoever starts a process chooses it freely; the reclaim checks
  // the program file separately.
  return args.size() == 4 && args[1] == "run" && args[2] == "-c" && fs::path(args[3]) == record.profile;
}

}  // namespace qm
