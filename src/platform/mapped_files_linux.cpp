#include "platform/mapped_files.h"

#include <sys/mman.h>

#include <charconv>

#include "platform/file_read.h"

namespace qm::platform {

namespace {

// /proc/self/smaps of a client with the web engine loaded is about 1 MB
// (several under the sanitizers, which map much more).
constexpr std::size_t kSmapsLimit = 64 * 1024 * 1024;

// The next field of a line, separated by spaces; empty at its end.
std::string_view next_smaps_field(std::string_view& line) {
  std::size_t begin = line.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(begin);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <class T>
bool parse_smaps_number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// A mapping's first line: "start-end perms offset device inode [path]".
// Answers whether `line` is one; `mapping` holds it when it is a read-only
// mapping of a file, and is empty (no path) otherwise.
bool read_smaps_header(std::string_view line, FileMapping& mapping) {
  mapping = {};
  std::string_view range = next_smaps_field(line);
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos || !parse_smaps_number(range.substr(0, dash), mapping.start, 16) ||
      !parse_smaps_number(range.substr(dash + 1), mapping.end, 16)) {
    return false;
  }
  std::string_view perms = next_smaps_field(line);
  next_smaps_field(line);  // offset
  next_smaps_field(line);  // device
  std::string_view inode = next_smaps_field(line);
  std::size_t path_begin = line.find_first_not_of(' ');
  if (perms.size() != 4 || inode.empty() || mapping.end <= mapping.start) return true;
  if (path_begin == std::string_view::npos || inode == "0") return true;
  std::string_view path = line.substr(path_begin);
  // A file deleted or replaced while mapped: its pages could not be read
  // again from what the path names now.
  if (path.front() != '/' || path.ends_with(" (deleted)")) return true;
  if (perms[0] != 'r' || perms[1] != '-') return true;
  mapping.path = std::string(path);
  return true;
}

}  // namespace

std::vector<FileMapping> clean_file_mappings(std::string_view smaps) {
  std::vector<FileMapping> mappings;
  FileMapping current;
  // The current mapping's "Anonymous:" line was read and was zero.
  bool clean = false;
  auto finish = [&] {
    if (!current.path.empty() && clean) mappings.push_back(std::move(current));
    current = {};
    clean = false;
  };
  while (!smaps.empty()) {
    std::size_t newline = smaps.find('\n');
    std::string_view line = smaps.substr(0, newline);
    smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);
    if (line.starts_with("Anonymous:")) {
      line.remove_prefix(10);
      std::string_view kib = next_smaps_field(line);
      unsigned long value = 0;
      clean = parse_smaps_number(kib, value, 10) && value == 0 && next_smaps_field(line) == "kB";
      continue;
    }
    FileMapping header;
    if (read_smaps_header(line, header)) {
      finish();
      current = std::move(header);
    }
  }
  finish();
  return mappings;
}

std::vector<FileMapping> own_clean_file_mappings() {
  auto text = read_regular_file("/proc/self/smaps", kSmapsLimit);
  if (!text) return {};
  return clean_file_mappings(*text);
}

std::size_t drop_resident_pages(const std::vector<FileMapping>& mappings) {
  std::size_t refused = 0;
  for (const FileMapping& mapping : mappings) {
    if (::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start, MADV_DONTNEED) != 0) {
      ++refused;
    }
  }
  return refused;
}

}  // namespace qm::platform
