#pragma once

// The fixed record the application is built from: package data, the one
// declared window, the content security policy, the deep-link schemes, the
// embedded front end and the permission table. Built once before
// the application exists and never changed afterwards.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "host/assets.h"
#include "host/page_server.h"
#include "host/permissions.h"

namespace qm::host {

// The two windows the client knows by name: the main window and the small
// speed window.
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kSpeedWindowLabel = "speed";

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the asset table, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  // Only what the page paints shows; the window and its view have no
  // background of their own.
  bool transparent = false;
  // What the window manager may offer for the window.
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  // The page is loaded only when the window is first shown (a start in the
  // tray), and released with its web process once the window has stayed
  // hidden this long (zero: kept). Shown again, the page is loaded anew and
  // paints from native state, as a reload does.
  bool defer_page = false;
  std::chrono::milliseconds release_hidden_page_after{0};
};

struct UpdaterSettings {
  std::string pubkey;  // the minisign key update packages are signed with
};

struct AppContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;  // created at start-up
  CspPolicy policy;
  std::vector<std::string> deep_link_schemes;
  UpdaterSettings updater;
  const AssetTable* assets = nullptr;
  std::shared_ptr<const PermissionTable> permissions;
};

}  // namespace qm::host
