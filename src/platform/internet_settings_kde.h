#pragma once

// KDE Plasma's proxy settings: the [Proxy Settings] group of "kioslaverc" in
// $XDG_CONFIG_HOME, read by KDE applications and by Chromium-based browsers
// on Plasma, seen as the four Internet Settings values:
//
//   ProxyEnable    DWORD 1 when ProxyType is 1 (a manual proxy), else 0.
//                  Writing non-zero sets ProxyType=1; writing 0 turns 1 into
//                  0 and leaves a script (2), WPAD (3) or the environment's
//                  variables (4) alone. Never absent.
//   ProxyServer    from httpProxy, httpsProxy and socksProxy ("http://host
//                  port", "socks://host port"; "scheme://host:port" and a
//                  bare "host:port" are read too): "host:port" when http and
//                  https name one address and socks none or the same, else
//                  the per-protocol text. Writing "host:port" sets all three
//                  (a mixed port serves both kinds). Absent when no protocol
//                  has a host.
//   ProxyOverride  NoProxyFor's ","-list joined by ";"; absent when empty.
//                  Writing it also sets ReversedException=false when it was
//                  true (the list would otherwise name the only hosts that
//                  use the proxy).
//   AutoConfigURL  "Proxy Config Script" while ProxyType is 2, else absent;
//                  writing it sets the script and ProxyType=2.
//
// Every other group, key, comment and blank line of the file stays as it
// was, byte for byte; a batch of changes is one rewrite of the file through
// the given writer (a symbolic link is followed to the file it names). The
// desktop is told of a change with the session-bus signal
// org.kde.KIO.Scheduler.reparseSlaveConfiguration (best effort: no bus is
// not an error).
//
// An entry the client writes that KConfig keeps immutable ("[$i]" on the
// key, on the group or on the whole file, in the user's file or in one of
// $XDG_CONFIG_DIRS) makes open(kReadWrite) fail with
// {"key":"native.desktopProxyLocked","values":{"setting":...,"file":...}}:
// a write there would be ignored by every reader.
//
// save_entries / restore_entries keep and put back the exact lines of those
// entries, whether the group and the file were there, so a restore leaves
// the file as it was before the first write.
//
// Thread rules: the object serialises its own calls; the file is read anew
// for every call.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/internet_settings.h"

namespace qm::platform {

inline constexpr std::string_view kKdeProxyGroup = "Proxy Settings";

struct KdeProxyFiles {
  std::filesystem::path user;                 // $XDG_CONFIG_HOME/kioslaverc
  std::vector<std::filesystem::path> system;  // kioslaverc in each of $XDG_CONFIG_DIRS
};

// From XDG_CONFIG_HOME (else ~/.config) and XDG_CONFIG_DIRS (else /etc/xdg).
KdeProxyFiles kde_proxy_files_from_environment();

// Tells running KDE programs to read their proxy settings again.
void announce_kde_proxy_change();

// `announce` runs after each kSettingsChanged notification.
std::shared_ptr<InternetSettings> open_kde_internet_settings(KdeProxyFiles files, FileWriter writer,
                                                             std::function<void()> announce = announce_kde_proxy_change);

}  // namespace qm::platform
