#include "updates/release_archive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "platform/fd_write.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr std::size_t kBlock = 512;
constexpr std::size_t kCopyPiece = 64 * 1024;
// A name of ours is short; these only keep a hostile header small.
constexpr std::size_t kMaxLongName = 4096;
constexpr std::size_t kMaxPaxRecord = 64 * 1024;
constexpr std::size_t kMaxComponent = 255;

std::unexpected<Error> invalid(std::string detail) { return fail(keys::kUpdatePackageInvalid, std::move(detail)); }

std::unexpected<Error> refused(const std::string& name, std::string why) {
  // The name is outside input shown on the page: bounded.
  std::string shown = name.size() > 200 ? name.substr(0, 200) + "…" : name;
  return fail_with(keys::kUpdateMemberRefused, {{"name", Json(shown)}}, why + ": " + shown);
}

fs::path gzip_program() {
  std::error_code ec;
  for (const char* candidate : {"/usr/bin/gzip", "/bin/gzip"}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return "/bin/gzip";
}

// The decompressed bytes of the archive, from a gzip child, each read
// within the unpack's deadline.
class Gunzip {
 public:
  static Result<Gunzip> open(const fs::path& archive, Clock::time_point deadline) {
    platform::PipedLaunch launch;
    launch.program = gzip_program();
    launch.argv = {launch.program.string(), "--decompress", "--stdout", "--", archive.string()};
    launch.die_with_parent = true;
    ASSIGN_OR_RETURN(std::unique_ptr<platform::ChildProcess> child, platform::ChildProcess::spawn(launch));
    UniqueFd out = child->take_stdout();
    // Its complaints are not read: a gzip that has one ends, and the exit
    // status says so.
    child->take_stderr().reset();
    return Gunzip(std::move(child), std::move(out), deadline);
  }

  Gunzip(Gunzip&&) = default;
  ~Gunzip() {
    if (child_) (void)child_->kill();
  }

  // The archive's end was read: gzip must have ended well when it reached
  // its own end; when the tar ended first the rest is not needed.
  Status finish(bool reached_end) {
    if (!reached_end) {
      (void)child_->kill();
      (void)child_->wait();
      child_.reset();
      return {};
    }
    ASSIGN_OR_RETURN(platform::ExitStatus status, child_->wait());
    child_.reset();
    if (status.signalled || status.code != 0) return invalid("gzip could not decompress the archive");
    return {};
  }

  // Up to `size` decompressed bytes; 0 at the end.
  Result<std::size_t> read_some(char* buffer, std::size_t size) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return invalid("unpacking took too long");
      pollfd pfd{out_.get(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) return fail(system_error(errno, keys::kUpdatePackageInvalid, "poll gzip"));
      if (ready > 0) return platform::read_some(out_, buffer, size);
    }
  }

 private:
  Gunzip(std::unique_ptr<platform::ChildProcess> child, UniqueFd out, Clock::time_point deadline)
      : child_(std::move(child)), out_(std::move(out)), deadline_(deadline) {}

  std::unique_ptr<platform::ChildProcess> child_;
  UniqueFd out_;
  Clock::time_point deadline_;
};

// Whole blocks and members from the stream.
class TarInput {
 public:
  explicit TarInput(const TarRead& read) : read_(read) {}

  // Exactly `size` bytes; false at a clean end before the first byte.
  Result<bool> read_exact(char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      ASSIGN_OR_RETURN(std::size_t n, read_(buffer + got, size - got));
      if (n == 0) {
        if (got == 0) return false;
        return invalid("the archive ends inside a member");
      }
      if (n > size - got) return invalid("a read past its buffer");
      got += n;
    }
    return true;
  }

 private:
  const TarRead& read_;
};

// A numeric header field: octal digits between optional spaces, ended by
// NUL or space. The base-256 form is only needed for members of 8 GiB and
// more, which no release has.
std::optional<std::uint64_t> octal(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// A fixed-width text field, up to its first NUL.
std::string text_field(const char* block, std::size_t offset, std::size_t width) {
  std::string_view field(block + offset, width);
  return std::string(field.substr(0, field.find('\0')));
}

bool checksum_holds(const char* block) {
  std::optional<std::uint64_t> stored = octal(std::string_view(block + 148, 8));
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum == *stored;
}

// The member's path below the folder, made only of plain components; an
// empty path is the folder itself ("./").
Result<fs::path> member_path(const std::string& name) {
  if (name.empty()) return invalid("a member without a name");
  if (name.starts_with('/')) return refused(name, "an absolute path");
  fs::path path;
  for (const std::string& part : split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused(name, "a path that leaves the folder");
    if (part.size() > kMaxComponent) return refused(name, "a name too long");
    path /= part;
  }
  return path;
}

// A pax header's "path", the only record that changes what we unpack; one
// that would change the size is refused, since the header's own is what
// the limits were checked with.
Result<std::optional<std::string>> pax_path(std::string_view data) {
  std::optional<std::string> path;
  while (!data.empty()) {
    std::size_t space = data.find(' ');
    if (space == std::string_view::npos) return invalid("a damaged pax header");
    std::uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9' || length > data.size()) return invalid("a damaged pax header");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      return invalid("a damaged pax header");
    }
    std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return invalid("a damaged pax header");
    std::string_view key = record.substr(0, equals);
    if (key == "path") path = std::string(record.substr(equals + 1));
    if (key == "size" || key.starts_with("GNU.sparse")) return invalid("a pax header that changes a member's size");
    if (key == "linkpath") return refused(path.value_or("?"), "a link");
  }
  return path;
}

// Creates the folders of `relative` below `root` that are missing. Only
// folders and regular files are ever made here, so no component can be a
// link that leads elsewhere.
Status make_folders(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const fs::path& part : relative) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return fail(file_write_error(errno, "create " + at.string()));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return invalid("a file and a folder of one name");
  }
  return {};
}

Status write_member_bytes(int fd, const char* data, std::size_t size, const fs::path& path) {
  platform::WriteAllOutcome written = platform::write_all(fd, std::string_view(data, size));
  if (written.written == size) return {};
  return fail(file_write_error(written.error != 0 ? written.error : EIO, "write " + path.string()));
}

Status skip(TarInput& in, std::uint64_t size) {
  std::vector<char> buffer(kCopyPiece);
  while (size > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    ASSIGN_OR_RETURN(bool got, in.read_exact(buffer.data(), piece));
    if (!got) return invalid("the archive ends inside a member");
    size -= piece;
  }
  return {};
}

std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// A regular member's bytes into a new file (never over an existing one).
Status unpack_file(TarInput& in, const fs::path& path, std::uint64_t size, bool executable) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644));
  if (!fd.valid()) {
    if (errno == EEXIST) return invalid("a member named twice: " + path.filename().string());
    return fail(file_write_error(errno, "create " + path.string()));
  }
  // The creation mode is filtered by the umask; the mode is ours to set.
  ::fchmod(fd.get(), executable ? 0755 : 0644);
  std::vector<char> buffer(kCopyPiece);
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    ASSIGN_OR_RETURN(bool got, in.read_exact(buffer.data(), piece));
    if (!got) return invalid("the archive ends inside a member");
    RETURN_IF_ERROR(write_member_bytes(fd.get(), buffer.data(), piece, path));
    left -= piece;
  }
  return skip(in, padded(size) - size);
}

// Reads a name-carrying member's data (GNU long name, pax header).
Result<std::string> small_data(TarInput& in, std::uint64_t size, std::size_t limit) {
  if (size > limit) return invalid("a header record too long");
  std::string data(static_cast<std::size_t>(padded(size)), '\0');
  ASSIGN_OR_RETURN(bool got, in.read_exact(data.data(), data.size()));
  if (!got) return invalid("the archive ends inside a member");
  data.resize(static_cast<std::size_t>(size));
  return data;
}

}  // namespace

Result<bool> unpack_tar_stream(const TarRead& read, const fs::path& into, const UnpackLimits& limits) {
  TarInput in(read);
  std::array<char, kBlock> block{};
  std::uint64_t bytes = 0;
  std::size_t members = 0;
  std::optional<std::string> next_name;  // from a GNU long name or a pax header
  for (;;) {
    ASSIGN_OR_RETURN(bool got, in.read_exact(block.data(), block.size()));
    if (!got) return false;  // ended without the two empty blocks: taken as the end
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return true;
    if (!checksum_holds(block.data())) return invalid("a damaged header");
    if (++members > limits.members) {
      return fail(keys::kUpdateUnpackTooLarge, "over " + std::to_string(limits.members) + " members");
    }
    std::optional<std::uint64_t> size = octal(std::string_view(block.data() + 124, 12));
    if (!size) return fail(keys::kUpdateUnpackTooLarge, "a member size that is not octal");

    std::string name = text_field(block.data(), 0, 100);
    // POSIX ustar splits long names into a prefix; GNU's header uses those
    // bytes otherwise.
    if (std::string_view(block.data() + 257, 6) == std::string_view("ustar\0", 6)) {
      std::string prefix = text_field(block.data(), 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (next_name) name = *std::exchange(next_name, std::nullopt);

    char type = block[156];
    switch (type) {
      case 'L': {
        ASSIGN_OR_RETURN(std::string long_name, small_data(in, *size, kMaxLongName));
        next_name = std::string(long_name.substr(0, long_name.find('\0')));
        continue;
      }
      case 'x': {
        ASSIGN_OR_RETURN(std::string data, small_data(in, *size, kMaxPaxRecord));
        ASSIGN_OR_RETURN(next_name, pax_path(data));
        continue;
      }
      case 'g':  // global pax records (a comment, a time): nothing for us
        RETURN_IF_ERROR(skip(in, padded(*size)));
        continue;
      case '5': {
        ASSIGN_OR_RETURN(fs::path path, member_path(name));
        RETURN_IF_ERROR(make_folders(into, path));
        RETURN_IF_ERROR(skip(in, padded(*size)));
        continue;
      }
      case '0':
      case '\0': {
        ASSIGN_OR_RETURN(fs::path path, member_path(name));
        if (path.empty()) return invalid("a file without a name");
        if (*size > limits.bytes - bytes) {
          return fail(keys::kUpdateUnpackTooLarge, "over " + std::to_string(limits.bytes) + " bytes");
        }
        bytes += *size;
        RETURN_IF_ERROR(make_folders(into, path.parent_path()));
        std::optional<std::uint64_t> mode = octal(std::string_view(block.data() + 100, 8));
        RETURN_IF_ERROR(unpack_file(in, into / path, *size, mode && (*mode & 0111) != 0));
        continue;
      }
      case '1':
        return refused(name, "a hard link");
      case '2':
        return refused(name, "a symbolic link");
      case '3':
      case '4':
        return refused(name, "a device");
      case '6':
        return refused(name, "a FIFO");
      default:
        return refused(name, std::string("a member of type ") + (type >= 32 && type < 127 ? std::string(1, type) : "?"));
    }
  }
}



Status unpack_release_archive(const fs::path& archive, const fs::path& into, const UnpackLimits& limits) {
  if (::mkdir(into.c_str(), 0755) != 0) return fail(file_write_error(errno, "create " + into.string()));
  ::chmod(into.c_str(), 0755);
  ASSIGN_OR_RETURN(Gunzip gunzip, Gunzip::open(archive, Clock::now() + limits.time));
  TarRead read = [&gunzip](char* buffer, std::size_t size) { return gunzip.read_some(buffer, size); };
  Result<bool> ended_by_marker = unpack_tar_stream(read, into, limits);
  if (!ended_by_marker) return fail(ended_by_marker.error());
  // After the end marker gzip may still hold the record's padding.
  return gunzip.finish(!*ended_by_marker);
}

}  // namespace qm::desktop
