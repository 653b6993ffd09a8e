/*
 * Turns paths into text/uri-list text and back, and moves that text through the session's
 * command-line tools. Each call searches the session's PATH anew, prefers the Wayland tool to
 * xclip, and runs it through run_captured with the session's time limit. Reading takes two runs:
 * the first asks which types are offered, and the second fetches the list only if text/uri-list is
 * among them. Writing encodes the path first, and judge turns the tool's result into a Status.
 */
#include "platform/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/percent.h"
#include "base/strings.h"
#include "platform/elevator.h"
#include "platform/unique_fd.h"
#include "platform/fd_write.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;
constexpr const char* kUriList = "text/uri-list";

// An executable named `name` in one of the PATH entries (absolute ones
// only: a relative entry would depend on our working directory).
std::optional<fs::path> find_tool(const std::string& path, std::string_view name) {
  std::size_t start = 0;
  // The `<=` admits an empty last entry: for "/usr/bin:" the second pass starts at 9, the size,
  // takes an empty string and moves on to 10, which ends the loop. An empty entry is not absolute,
  // so it is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path dir(path.substr(start, end - start));
    if (dir.is_absolute()) {
      fs::path candidate = dir / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

class ToolClipboard final : public Clipboard {
 public:
  explicit ToolClipboard(ClipboardSession session) : session_(std::move(session)) {}

  Result<std::vector<fs::path>> read_files() override {
    std::vector<std::string> types;
    std::vector<std::string> paste;
    // Both tools are looked up because a session can have both displays set; xclip then serves
    // when wl-paste is not installed.
    std::optional<fs::path> wl_paste = session_.wayland ? find_tool(session_.path, "wl-paste") : std::nullopt;
    std::optional<fs::path> xclip = session_.x11 ? find_tool(session_.path, "xclip") : std::nullopt;
    if (wl_paste) {
      types = {wl_paste->string(), "--list-types"};
      paste = {wl_paste->string(), "--no-newline", "--type", kUriList};
    } else if (xclip) {
      types = {xclip->string(), "-selection", "clipboard", "-o", "-t", "TARGETS"};
      paste = {xclip->string(), "-selection", "clipboard", "-o", "-t", kUriList};
    } else {
      return fail(kClipboardUnsupported);
    }
    // A clipboard without a file list (text, an image, nothing) is no error.
    ASSIGN_OR_RETURN(ElevatedResult offered, run_captured(types, std::nullopt, session_.limit, kOutputLimit));
    // A failed exit is treated like a missing type and gives an empty list. Only a run_captured
    // that itself fails reaches the caller as an error.
    if (!exited_well(offered) || !lists_type(offered.output, kUriList)) return std::vector<fs::path>{};
    ASSIGN_OR_RETURN(ElevatedResult pasted, run_captured(paste, std::nullopt, session_.limit, kOutputLimit));
    if (!exited_well(pasted)) return std::vector<fs::path>{};
    return parse_file_uri_list(pasted.output);
  }

  Status write_file(const fs::path& file) override {
    std::string list = file_uri_list({file});
    std::optional<fs::path> wl_copy = session_.wayland ? find_tool(session_.path, "wl-copy") : std::nullopt;
    std::optional<fs::path> xclip = session_.x11 ? find_tool(session_.path, "xclip") : std::nullopt;
    if (wl_copy) {
      // The list itself is the text to copy, passed as one argument; "--" ends the options before
      // it.
      return judge(run_captured({wl_copy->string(), "--type", kUriList, "--", list}, std::nullopt, session_.limit,
                                kOutputLimit));
    }
    if (xclip) {
      // xclip reads the list from a file and then serves the selection
      // itself in the background; the file is only needed until it read it.
      ASSIGN_OR_RETURN(fs::path staged, stage(list));
      // The result is kept rather than unwrapped here, because an early return on error would skip
      // the unlink and leave the file behind.
      Result<ElevatedResult> ran = run_captured(
          {xclip->string(), "-selection", "clipboard", "-t", kUriList, "-i", staged.string()}, std::nullopt,
          session_.limit, kOutputLimit);
      ::unlink(staged.c_str());
      return judge(ran);
    }
    return fail(kClipboardUnsupported);
  }

 private:
  // All three conditions count: a killed child can carry code 0, as decode_status gives it, so the
  // code alone would pass for success.
  static bool exited_well(const ElevatedResult& result) {
    return result.outcome == ElevationOutcome::kExited && !result.status.signalled && result.status.code == 0;
  }
  // Compares whole lines, so a longer type that merely contains `type` does not match. The last
  // line needs no newline.
  static bool lists_type(std::string_view output, std::string_view type) {
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string_view::npos) end = output.size();
      std::string_view line = output.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == type) return true;
      start = end + 1;
    }
    return false;
  }
  // A tool that could not be run passes its own error on; one that ran badly gives a fixed message
  // with at most 512 bytes of its output as the detail.
  static Status judge(const Result<ElevatedResult>& ran) {
    if (!ran) return fail(ran.error());
    if (!exited_well(*ran)) return fail("clipboard command failed", ran->output.substr(0, 512));
    return {};
  }
  // A private file for xclip's input.
  static Result<fs::path> stage(const std::string& text) {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quenmoor-clip-XXXXXX").string();
    if (ec) return fail(ec.message());
    // mkstemp fills in the X characters in place and creates the file for its owner only, so from
    // here on `pattern` is the real name that the unlink and the result use.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return fail(std::error_code(errno, std::system_category()).message());
    UniqueFd owned(fd);
    WriteAllOutcome written = write_all(owned.get(), text);
    if (!written.complete(text)) {
      // An incomplete write may come without an error number; EIO then stands in, so that the
      // message never reads as success.
      std::string why = std::error_code(written.error != 0 ? written.error : EIO, std::system_category()).message();
      ::unlink(pattern.c_str());
      return fail(why);
    }
    // The descriptor closes on return but the file stays; write_file has to unlink it.
    return fs::path(pattern);
  }

  ClipboardSession session_;
};

// A variable that is set but empty counts as unset.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

std::string file_uri_list(const std::vector<fs::path>& files) {
  std::string out;
  for (const fs::path& file : files) out += "file://" + percent_encode(file.native(), percent_sets::kFilePath) + "\r\n";
  return out;
}

std::vector<fs::path> parse_file_uri_list(std::string_view text) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Splitting at LF and trimming CR afterwards accepts both line endings. `start` moves on
    // before the checks below, so their `continue` cannot repeat a line.
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kScheme = "file://";
    if (line.size() < kScheme.size()) continue;
    std::string scheme(line.substr(0, kScheme.size()));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != kScheme) continue;
    std::string_view rest = line.substr(kScheme.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    // Nothing for a broken escape or an encoded NUL.
    std::optional<std::string> path = percent_decode_strict(rest.substr(slash), {.refuse_nul = true});
    if (path) out.emplace_back(*path);
  }
  return out;
}

ClipboardSession current_clipboard_session() {
  ClipboardSession session;
  session.wayland = set("WAYLAND_DISPLAY");
  session.x11 = set("DISPLAY");
  const char* path = std::getenv("PATH");
  // Without a PATH the search finds no tool, and the calls answer kClipboardUnsupported. The
  // environment is read just this once; a clipboard made from the session does not see later
  // changes.
  session.path = path ? path : "";
  return session;
}

std::unique_ptr<Clipboard> make_clipboard(ClipboardSession session) {
  return std::make_unique<ToolClipboard>(std::move(session));
}

std::unique_ptr<Clipboard> make_system_clipboard() { return make_clipboard(current_clipboard_session()); }

}  // namespace qm::platform
