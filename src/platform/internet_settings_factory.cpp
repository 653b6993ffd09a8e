// Picks where the Internet Settings values live on this desktop.

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "base/strings.h"
#include "platform/internet_settings.h"
#include "platform/internet_settings_file.h"
#include "platform/internet_settings_gnome.h"

namespace qm::platform {

bool desktop_uses_gnome_proxy_settings(std::string_view xdg_current_desktop) {
  for (const std::string& name : split(xdg_current_desktop, ':')) {
    // Cinnamon and Budgie keep GNOME's proxy schema; Unity sessions report
    // "Unity" and use it as well.
    if (name == "GNOME" || name == "Unity" || name == "Budgie" || name == "Cinnamon" || name == "X-Cinnamon") {
      return true;
    }
  }
  return false;
}

std::shared_ptr<InternetSettings> make_internet_settings(const std::filesystem::path& data_dir, FileWriter writer) {
  const char* forced = std::getenv(kProxySettingsFileVariable);
  if (forced != nullptr && *forced != '\0') return std::make_shared<InternetSettingsFile>(forced, std::move(writer));

  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // Without a desktop session the default GSettings backend (dconf) drops
  // writes silently, so the GNOME store is chosen only inside one.
  if (desktop != nullptr && desktop_uses_gnome_proxy_settings(desktop) && gnome_proxy_schema_installed()) {
    auto gnome = open_gnome_internet_settings();
    if (gnome) return *gnome;
    spdlog::warn("GNOME proxy settings unavailable, using the file store: {}", gnome.error().describe());
  }
  return std::make_shared<InternetSettingsFile>(data_dir / kInternetSettingsFileName, std::move(writer));
}

}  // namespace qm::platform
