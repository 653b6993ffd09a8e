#pragma once

// The per-user proxy settings of the desktop, seen as the four values of the
// Windows "Internet Settings" key: "ProxyEnable", "ProxyServer",
// "ProxyOverride" and "AutoConfigURL". Values are typed raw data exactly as
// the registry holds them, so the backup and restore logic sees odd types
// and sizes the same way on every backend.
//
// Backends (Linux):
// - a file store: one small JSON file beside the client's data (tests, and
//   desktops without proxy settings of their own);
// - GNOME: org.gnome.system.proxy through GSettings, mapped onto the four
//   values (see internet_settings_gnome.h).
//
// Errors carry the system's display text as their key,
// "<message> (os error <errno>)"; a value that is not there is reported by
// read() as an empty optional and by remove() as kValueNotFound.
//
// Thread rules: every backend is safe from any thread; each call stands
// alone (the file store takes its file lock per call).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::platform {

inline constexpr std::string_view kProxyEnable = "ProxyEnable";
inline constexpr std::string_view kProxyServer = "ProxyServer";
inline constexpr std::string_view kProxyOverride = "ProxyOverride";
inline constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";

// The error key of remove() for a value that does not exist (ENOENT).
inline constexpr const char* kValueNotFound = "No such file or directory (os error 2)";

enum class ValueType {
  kDword,           // 4 bytes, little-endian
  kDwordBigEndian,  // 4 bytes, big-endian
  kString,          // UTF-16LE with terminating NUL
  kExpandString,    // as kString; never expanded here
  kMultiString,     // UTF-16LE strings, each NUL-terminated, then a NUL
  kBinary,          // any other type: never readable as a number or text
};

struct RawValue {
  ValueType type = ValueType::kBinary;
  std::string bytes;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

enum class KeyAccess {
  kRead,       // the conflict scan
  kReadWrite,  // apply and restore
};

enum class Notification {
  kSettingsChanged,  // INTERNET_OPTION_SETTINGS_CHANGED on Windows
  kRefresh,          // INTERNET_OPTION_REFRESH on Windows
};

// One opened view of the values, like an open registry key handle.
class InternetSettingsKey {
 public:
  virtual ~InternetSettingsKey() = default;
  virtual Result<std::optional<RawValue>> read(std::string_view name) = 0;
  virtual Status write(std::string_view name, const RawValue& value) = 0;
  // kValueNotFound when there is no such value.
  virtual Status remove(std::string_view name) = 0;
};

class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // Opens the values; never creates the key's parent (an unusable store
  // fails here, before anything is read or changed).
  virtual Result<std::unique_ptr<InternetSettingsKey>> open(KeyAccess access) = 0;
  // Tells the desktop that the values changed. Never fails: like the
  // WinINet calls it stands for, its outcome is not the caller's concern.
  virtual void notify(Notification what) = 0;
  // How often notify() was called with `what` on this object.
  virtual std::uint64_t notification_count(Notification what) const = 0;
};

// ---- Reading and writing rules shared by every user of the values ----

// A number from a kDword or kDwordBigEndian value of exactly 4 bytes;
// anything else is unreadable.
std::optional<std::uint32_t> read_number(const RawValue& value);
// A text from kString, kExpandString or kMultiString: UTF-16LE decoded with
// unpaired surrogates replaced by U+FFFD, trailing NULs removed and, for
// kMultiString, each remaining NUL turned into a line feed. An odd last byte
// is ignored. Other types are unreadable.
std::optional<std::string> read_text(const RawValue& value);
// What the client writes: a kDword, and a kString with its NUL.
RawValue number_value(std::uint32_t number);
RawValue text_value(std::string_view utf8);
// UTF-16LE of `utf8` (invalid UTF-8 becomes U+FFFD), without a NUL.
std::string utf16le_from_utf8(std::string_view utf8);

// ---- Choosing a backend ----

// How the file store replaces its file: the application's atomic writer,
// passed in because the writer lives above this layer.
using FileWriter = std::function<Status(const std::filesystem::path&, std::string_view)>;

// The file that holds the values when the desktop has no proxy settings.
inline constexpr std::string_view kInternetSettingsFileName = "internet-settings.json";
// Forces the file store at the given path (tests set it).
inline constexpr const char* kProxySettingsFileVariable = "QUENMOOR_PROXY_SETTINGS_FILE";

// QUENMOOR_PROXY_SETTINGS_FILE set and not empty: the file store there.
// Otherwise GNOME's settings when their schema is installed and the session's
// XDG_CURRENT_DESKTOP names GNOME, Unity, Budgie or Cinnamon; else the file
// store in `data_dir`. Never fails: a GNOME store that cannot be opened
// falls back to the file store.
std::shared_ptr<InternetSettings> make_internet_settings(const std::filesystem::path& data_dir, FileWriter writer);

// True when XDG_CURRENT_DESKTOP (a ":"-separated list) names a desktop whose
// proxy settings live in org.gnome.system.proxy.
bool desktop_uses_gnome_proxy_settings(std::string_view xdg_current_desktop);

}  // namespace qm::platform
