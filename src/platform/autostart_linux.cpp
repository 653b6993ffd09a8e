#include "platform/autostart.h"

#include <cstdlib>
#include <system_error>

#include <glib.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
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

// Whether the desktop starts the entry `text` at login, read as the
// desktops read it: GLib's key file, which gives no value that is not
// UTF-8 (an Exec with such a byte is no command at all), then the
// application entry's own rules (Type, an Exec that splits into words) and
// the two switches that turn it off.
// Only whether the program exists is not asked: a moved client keeps its
// entry, and the switch shows it on until the user turns it off.
bool desktop_would_start(const std::string& text) {
  GKeyFile* file = g_key_file_new();
  bool loaded = g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr);
  auto string_of = [file](const char* key) {
    gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
  };
  auto flag_of = [file](const char* key, bool absent) {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    if (error) {
      g_error_free(error);
      return absent;
    }
    return value != FALSE;
  };
  bool starts = false;
  if (loaded && g_key_file_has_group(file, G_KEY_FILE_DESKTOP_GROUP) &&
      string_of(G_KEY_FILE_DESKTOP_KEY_TYPE) == G_KEY_FILE_DESKTOP_TYPE_APPLICATION) {
    std::string exec = string_of(G_KEY_FILE_DESKTOP_KEY_EXEC);
    gint argc = 0;
    gchar** argv = nullptr;
    bool runs = !exec.empty() && g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr);
    g_strfreev(argv);
    starts = runs && !flag_of(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag_of("X-GNOME-Autostart-enabled", true);
  }
  g_key_file_free(file);
  return starts;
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
    return desktop_would_start(*text);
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
  // A desktop entry is UTF-8 text: the desktops read no value with a byte
  // that is not, so such a path can never start at login.
  if (!is_valid_utf8(exe)) {
    return fail_with(keys::kAutostartPathNotText, {{"path", Json(lossy_utf8(exe))}},
                     "the executable path is not UTF-8");
  }
  if (!entry.executable.is_absolute() || has_control(exe) || has_control(entry.name) || !is_valid_utf8(entry.name)) {
    return fail(keys::kAutostartFailed, "the executable path cannot go into a desktop entry");
  }
  std::string exec = exec_argument(exe);
  for (const std::string& arg : entry.args) {
    if (has_control(arg) || !is_valid_utf8(arg)) {
      return fail(keys::kAutostartFailed, "an argument cannot go into a desktop entry");
    }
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
