// Picks where the Internet Settings values live on this desktop.

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "base/strings.h"
#include "platform/internet_settings.h"
#include "platform/internet_settings_file.h"
#include "platform/internet_settings_gnome.h"
#include "platform/internet_settings_kde.h"

namespace qm::platform {

DesktopProxyStore desktop_proxy_store(std::string_view xdg_current_desktop) {
  for (const std::string& name : split(xdg_current_desktop, ':')) {
    // Cinnamon and Budgie keep GNOME's proxy schema; Unity sessions report
    // "Unity" and use it as well.
    if (name == "GNOME" || name == "Unity" || name == "Budgie" || name == "Cinnamon" || name == "X-Cinnamon") {
      return DesktopProxyStore::kGnome;
    }
    if (name == "KDE") return DesktopProxyStore::kKde;
  }
  return DesktopProxyStore::kNone;
}

std::shared_ptr<InternetSettings> make_internet_settings(FileWriter writer) {
  const char* forced = std::getenv(kProxySettingsFileVariable);
  if (forced != nullptr && *forced != '\0') return std::make_shared<InternetSettingsFile>(forced, std::move(writer));

  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  switch (desktop_proxy_store(desktop ? desktop : "")) {
    case DesktopProxyStore::kGnome: {
      // Without a desktop session the default GSettings backend (dconf)
      // drops writes silently, so the GNOME store is chosen only inside one.
      if (!gnome_proxy_schema_installed()) {
        spdlog::warn("GNOME's proxy schema is not installed: no system proxy store");
        return nullptr;
      }
      auto gnome = open_gnome_internet_settings();
      if (gnome) return *gnome;
      spdlog::warn("GNOME proxy settings unavailable: {}", gnome.error().describe());
      return nullptr;
    }
    case DesktopProxyStore::kKde:
      return open_kde_internet_settings(kde_proxy_files_from_environment(), std::move(writer));
    case DesktopProxyStore::kNone:
      break;
  }
  // Values in a file of our own would be read by no program: a failure
  // dressed as success. System mode asks for manual mode instead.
  return nullptr;
}

}  // namespace qm::platform
