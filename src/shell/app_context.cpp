#include "shell/app_context.h"

namespace qm {

const char* client_version() { return QUENMOOR_VERSION; }  // web/package.json's, through the build

std::shared_ptr<const host::AppContext> build_app_context(const host::CommandTable& commands) {
  auto context = std::make_shared<host::AppContext>();
  context->package = {
      .product_name = "Quenmoor",
      .version = client_version(),
      .identifier = kAppIdentifier,
  };
  // The page lays itself out and shows the window; until then it stays
  // hidden, so the user never sees an empty frame.
  context->windows.push_back(host::WindowConfig{
      .label = kMainWindowLabel,
      .url = "index.html",
      .title = "Quenmoor",
      .width = 980,
      .height = 760,
      .min_width = 900,
      .min_height = 640,
      .visible = false,
      .decorations = false,
      .resizable = true,
      // A client that lives in the tray all day holds no web view while
      // nobody looks at it; a quick hide and show keeps the page.
      .release_hidden_page_after = std::chrono::seconds(30),
  });
  context->policy = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "blob:"}},
      {"connect-src",
       {"'self'", "ws://127.0.0.1:*", kPageOrigin, "https:", "http://127.0.0.1:*", "http://localhost:*"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  };
  context->deep_link_schemes = {"quenmoor", "clash", "clashmeta"};
  context->updater = {.pubkey = QUENMOOR_UPDATE_PUBKEY};
  context->assets = &host::embedded_assets();
  context->permissions = build_permission_table(commands);
  return context;
}

}  // namespace qm
