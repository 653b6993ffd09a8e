#include "platform/autostart.h"

#include <cstdlib>
#include <system_error>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/paths.h"

namespace qm::platform {

namespace {

// An entry of ours is a few hundred bytes; anything much larger is not one
// we wrote, and is read no further than this.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

bool has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One argument of Exec=: quoted when it holds a reserved character, with
// the quoting rules of the desktop entry format (inside quotes '"', '`',
// '$' and '\' take a backslash), then the string escape of every value
// (a backslash doubled) and '%' doubled for the field codes.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`=";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The value of `key` in the "[Desktop Entry]" group, trimmed; "" if absent.
std::string entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  for (std::string_view line : split(text, '\n')) {
    line = trim(line);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || !line.starts_with(key)) continue;
    std::string_view rest = trim(line.substr(key.size()));
    if (rest.starts_with('=')) return std::string(trim(rest.substr(1)));
  }
  return {};
}

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(AutostartEntry entry, std::filesystem::path dir) : entry_(std::move(entry)), dir_(std::move(dir)) {}

  Result<bool> is_enabled() override {
    auto text = read_regular_file(file(), kMaxEntryBytes, FinalLink::kFollow);
    if (!text) {
      if (text.error().failure == FileReadFailure::kMissing) return false;
      return fail(keys::kAutostartFailed, file().string() + ": " + text.error().text);
    }
    if (entry_value(*text, "Hidden") == "true") return false;
    if (entry_value(*text, "X-GNOME-Autostart-enabled") == "false") return false;
    return true;
  }

  Status enable() override {
    ASSIGN_OR_RETURN(std::string text, autostart_entry_text(entry_));
    if (Status written = atomic_write_file(file(), text); !written) {
      return fail(keys::kAutostartFailed, file().string() + ": " + written.error().describe());
    }
    return {};
  }

  Status disable() override {
    std::error_code ec;
    std::filesystem::remove(file(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(keys::kAutostartFailed, file().string() + ": " + io_error_text(ec));
    }
    return {};
  }

 private:
  std::filesystem::path file() const { return dir_ / (entry_.id + ".desktop"); }

  AutostartEntry entry_;
  std::filesystem::path dir_;
};

}  // namespace

Result<std::string> autostart_entry_text(const AutostartEntry& entry) {
  if (entry.id.empty() || entry.id.find('/') != std::string::npos || has_control(entry.id)) {
    return fail(keys::kAutostartFailed, "the entry id is no file name");
  }
  std::string exe = entry.executable.string();
  if (!entry.executable.is_absolute() || has_control(exe) || has_control(entry.name)) {
    return fail(keys::kAutostartFailed, "the executable path cannot go into a desktop entry");
  }
  std::string exec = exec_argument(exe);
  for (const std::string& arg : entry.args) {
    if (has_control(arg)) return fail(keys::kAutostartFailed, "an argument cannot go into a desktop entry");
    exec += ' ' + exec_argument(arg);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + entry.name + "\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path autostart_dir() { return xdg_base_dirs().config_home / "autostart"; }

std::unique_ptr<Autostart> make_xdg_autostart(AutostartEntry entry, std::filesystem::path dir) {
  return std::make_unique<XdgAutostart>(std::move(entry), std::move(dir));
}

}  // namespace qm::platform
