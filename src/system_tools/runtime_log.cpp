/*
 * Appends stamped lines to one file per local day and keeps the newest lines in memory. Opening
 * prunes old files, then reads the remaining ones back from newest to oldest until enough lines
 * are remembered; the day's file itself is opened by the first write. Each write lets rotate()
 * bring the open file in step with the clock's date, then appends the cleaned text and remembers
 * it only on success. The date in the file name decides both what is pruned and what is read back.
 */
#include "system_tools/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/atomic_file.h"

namespace qm {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view kPrefix = "runtime-";
constexpr std::string_view kSuffix = ".log";

// localtime_r fills our own struct instead of a buffer shared by the whole process, so logs on
// different threads do not disturb each other.
std::tm local_time(system_clock::time_point when) {
  std::time_t t = system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Zero-padded to a fixed width, so names built from it sort by date as plain text, which
// RuntimeLog::open relies on.
std::string date_text(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// tm counts years from 1900 and months from 0: tm_year 125 and tm_mon 2 give March 2025.
year_month_day ymd_of(const std::tm& tm) {
  return year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / day{static_cast<unsigned>(tm.tm_mday)};
}

// The last lines of one file: its last 256 KiB at most, without the partial
// first line of that window. Anything but a regular file (a FIFO named like
// a log would block the open and every read) has no lines.
Result<std::vector<std::string>> tail_lines(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. It counts as a file without lines, so one
    // link does not make the whole log fail to open.
    if (errno == ELOOP) return std::vector<std::string>{};
    return fail(io_error_text(errno), file.string());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(io_error_text(errno), file.string());
  if (!S_ISREG(info.st_mode)) return std::vector<std::string>{};
  auto size = static_cast<std::size_t>(info.st_size);
  bool windowed = size > kRuntimeLogReadBack;
  // A file of 300 KiB (307200 bytes) is read from offset 307200 - 262144 = 45056.
  off_t start = windowed ? static_cast<off_t>(size - kRuntimeLogReadBack) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return fail(io_error_text(errno), file.string());
  std::string bytes;
  char buffer[8192];
  // Bounded by the window, not by `size`: another writer may extend the file meanwhile, and a read
  // may return less than asked.
  while (bytes.size() < kRuntimeLogReadBack) {
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, kRuntimeLogReadBack - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error_text(errno), file.string());
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view rest = bytes;
  if (windowed) {
    std::size_t newline = rest.find('\n');
    // Without a line feed the whole window lies inside one line, so nothing complete is left.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  std::vector<std::string> lines;
  for (std::string& line : split(rest, '\n')) lines.push_back(lossy_utf8(line));
  // split leaves an empty piece after a final line feed: not a line.
  if (!lines.empty() && lines.back().empty() && (rest.empty() || rest.back() == '\n')) lines.pop_back();
  if (lines.size() > kRuntimeLogRecentLines) lines.erase(lines.begin(), lines.end() - kRuntimeLogRecentLines);
  return lines;
}

}  // namespace

std::optional<year_month_day> parse_runtime_log_date(const fs::path& file) {
  std::string name = file.filename().string();
  if (!is_valid_utf8(name) || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // Cannot go below zero, since prefix and suffix share no characters: the shortest name,
  // "runtime-.log", gives 12 - 8 - 4 = 0, and the empty date is refused below.
  std::string_view date = std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::vector<std::string> parts = split(date, '-');
  if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2) return std::nullopt;
  for (const std::string& p : parts) {
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  // stoi cannot throw here: each part is two or four digits. Impossible dates such as month 13 are
  // caught by ok().
  year_month_day ymd{year{std::stoi(parts[0])}, month{static_cast<unsigned>(std::stoi(parts[1]))},
                     day{static_cast<unsigned>(std::stoi(parts[2]))}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

Status prune_runtime_logs(const fs::path& dir, year_month_day today) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error_text(ec), dir.string());
  for (const fs::directory_entry& entry : it) {
    std::optional<year_month_day> date = parse_runtime_log_date(entry.path());
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file needs the separate symlink test
    // to be left alone.
    if (!date || !entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    // With today 9 March, a file of 2 March is 7 days old and goes, and one of 3 March stays.
    // Future dates give a negative age and stay.
    if (sys_days(today) - sys_days(*date) < days{7}) continue;
    // remove returns false without an error when the file is already gone, for example pruned by
    // another process; that is not a failure.
    if (!fs::remove(entry.path(), ec) && ec) return fail(io_error_text(ec), entry.path().string());
  }
  return {};
}

std::string clean_runtime_log_text(std::string_view text) {
  std::string valid = lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size() && chars < kRuntimeLogLineChars;) {
    // Repaired above, so every position decodes.
    std::optional<Utf8Char> c = decode_utf8(std::string_view(valid).substr(i));
    std::size_t len = c ? c->length : 1;
    char32_t cp = c ? c->value : U'\uFFFD';
    // Covers line feeds, so one text stays one line, and the controls from 0x7F to 0x9F. Dropped
    // characters do not count towards the limit.
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(valid, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

Result<RuntimeLog> RuntimeLog::open(const fs::path& dir, WallClock clock) {
  if (!clock) clock = [] { return system_clock::now(); };
  RETURN_IF_ERROR(create_private_directories(dir));
  // Pruning comes first, so lines from expired files are not read back.
  RETURN_IF_ERROR(prune_runtime_logs(dir, ymd_of(local_time(clock()))));
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error_text(ec), dir.string());
  for (const fs::directory_entry& entry : it) {
    if (parse_runtime_log_date(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::deque<std::string> recent;
  // Walks files and lines backwards and pushes to the front, so `recent` ends up oldest first. If
  // the newest file has 120 lines, the last 380 of the file before it fill up the 500.
  for (auto file = files.rbegin(); file != files.rend() && recent.size() < kRuntimeLogRecentLines; ++file) {
    ASSIGN_OR_RETURN(std::vector<std::string> lines, tail_lines(*file));
    for (auto line = lines.rbegin(); line != lines.rend() && recent.size() < kRuntimeLogRecentLines; ++line) {
      recent.push_front(std::move(*line));
    }
  }
  return RuntimeLog(dir, std::move(clock), std::move(recent));
}

Status RuntimeLog::rotate(const std::string& today) {
  if (date_ == today) return {};
  file_.reset();
  std::tm now = local_time(clock_());
  RETURN_IF_ERROR(prune_runtime_logs(dir_, ymd_of(now)));
  fs::path path = dir_ / (std::string(kPrefix) + today + std::string(kSuffix));
  // O_NONBLOCK: a FIFO planted under today's name must not hold the writer
  // (the watchdog writes here before it relaunches); it is refused below.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return fail(io_error_text(errno), path.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(io_error_text(errno), path.string());
  if (!S_ISREG(info.st_mode)) return fail("the runtime log is not a regular file", path.string());
  file_ = std::move(fd);
  // Set last: if a step above fails, date_ still differs from `today`, and the next write that day
  // tries to open the file again.
  date_ = today;
  return {};
}

Status RuntimeLog::write(std::string_view text) {
  std::tm now = local_time(clock_());
  // The same `now` picks the file and stamps the line, so a line cannot land in the file of
  // another day when midnight passes in between.
  RETURN_IF_ERROR(rotate(date_text(now)));
  std::string line = fmt::format("{} {:02}:{:02}:{:02}  {}", date_text(now), now.tm_hour, now.tm_min, now.tm_sec,
                                 clean_runtime_log_text(text));
  std::string with_newline = line + "\n";
  // One write per line: appends from other writers never interleave within it.
  ssize_t n = ::write(file_.get(), with_newline.data(), with_newline.size());
  if (n < 0) return fail(io_error_text(errno));
  if (static_cast<std::size_t>(n) != with_newline.size()) return fail("short write to the runtime log");
  recent_.push_back(std::move(line));
  while (recent_.size() > kRuntimeLogRecentLines) recent_.pop_front();
  return {};
}

Result<std::shared_ptr<SharedRuntimeLog>> runtime_log_open(const fs::path& dir, WallClock clock) {
  ASSIGN_OR_RETURN(RuntimeLog log, RuntimeLog::open(dir, std::move(clock)));
  // The log is moved in before the pointer is handed out, so the mutex need not be taken yet.
  return std::make_shared<SharedRuntimeLog>(std::move(log));
}

}  // namespace qm
