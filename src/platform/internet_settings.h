#pragma once

// The per-user proxy settings of the desktop, seen as the four values of the
// Windows "Internet Settings" key: "ProxyEnable", "ProxyServer",
// "ProxyOverride" and "AutoConfigURL". Values are typed raw data exactly as
// the registry holds them, so the backup and restore logic sees odd types
// and sizes the same way on every backend.
//
// Backends (Linux):
// - GNOME: org.gnome.system.proxy through GSettings, mapped onto the four
//   values (see internet_settings_gnome.h);
// - KDE Plasma: the [Proxy Settings] group of kioslaverc (see
//   internet_settings_kde.h);
// - a file store: one small JSON file that only QUENMOOR_PROXY_SETTINGS_FILE
//   chooses (tests, portable runs). No program on a desktop reads it, so it
//   never stands in for a desktop without proxy settings: there the client
//   has no store at all and system mode asks for manual mode.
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
#include <span>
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

// One change of a batch: `value` written, or the value removed when empty.
struct ValueChange {
  std::string_view name;
  std::optional<RawValue> value;
  // A removal of a value that is not there counts as done.
  bool missing_ok = false;
};

// One opened view of the values, like an open registry key handle.
class InternetSettingsKey {
 public:
  virtual ~InternetSettingsKey() = default;
  virtual Result<std::optional<RawValue>> read(std::string_view name) = 0;
  virtual Status write(std::string_view name, const RawValue& value) = 0;
  // kValueNotFound when there is no such value.
  virtual Status remove(std::string_view name) = 0;
  // The changes in order, stopping at the first failure. Stores that keep
  // the values in one file make them one rewrite of that file, all or
  // nothing; this default makes them one by one.
  virtual Status change(std::span<const ValueChange> changes);

  // A store whose four values cannot say everything its own entries say
  // (KDE's kioslaverc: spacing, empty against missing keys, a WPAD or
  // environment mode, a file that was not there) answers those entries as
  // a compact JSON object, kept in the backup beside the values, and puts
  // them back exactly from it. Other stores answer none / false, and the
  // four values are restored instead.
  virtual Result<std::optional<std::string>> save_entries() { return std::optional<std::string>(); }
  // True when the entries were put back; false when they are not this
  // store's (the caller restores the four values instead).
  virtual Result<bool> restore_entries(std::string_view /*saved*/) { return false; }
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

// The file store's usual name.
inline constexpr std::string_view kInternetSettingsFileName = "internet-settings.json";
// Chooses the file store at the given path (tests, portable runs).
inline constexpr const char* kProxySettingsFileVariable = "QUENMOOR_PROXY_SETTINGS_FILE";

// QUENMOOR_PROXY_SETTINGS_FILE set and not empty: the file store there.
// Otherwise, by the session's XDG_CURRENT_DESKTOP: GNOME's settings (GNOME,
// Unity, Budgie, Cinnamon) when their schema is installed, KDE's kioslaverc
// in $XDG_CONFIG_HOME (KDE). Else none: no desktop, or one whose proxy
// settings the client cannot write (XFCE, LXQt, a bare window manager), and
// system mode answers "native.desktopNeedsManualProxy".
std::shared_ptr<InternetSettings> make_internet_settings(FileWriter writer);

// Which desktop store XDG_CURRENT_DESKTOP (a ":"-separated list) asks for.
enum class DesktopProxyStore { kNone, kGnome, kKde };
DesktopProxyStore desktop_proxy_store(std::string_view xdg_current_desktop);

}  // namespace qm::platform
