/*
 * Recognises a command-line argument as a link the application answers to, keeps it and announces
 * it to the pages. Schemes come from the application context at start; until then the list is
 * empty and every argument is refused. One mutex guards the schemes and the kept link.
 */
#include "host/deep_link.h"

#include <algorithm>
#include <cctype>

namespace qm::host {

Status DeepLinkComponent::start(App& app) {
  std::lock_guard lock(mutex_);
  schemes_ = app.context().deep_link_schemes;
  return {};
}

bool is_deep_link(const std::vector<std::string>& schemes, std::string_view text) {
  auto colon = text.find(':');
  // A leading colon means an empty scheme; exactly 65536 bytes still pass.
  if (colon == std::string::npos || colon == 0 || text.size() > 64 * 1024) return false;
  std::string scheme(text.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return false;
  }
  // The registered schemes are lower case, so "MyApp:open" is looked up as "myapp".
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
  // No control characters or spaces inside a URL.
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool DeepLinkComponent::handle_args(App& app, const std::vector<std::string>& args) {
  if (args.size() != 2) return false;
  {
    std::lock_guard lock(mutex_);
    if (!is_deep_link(schemes_, args[1])) return false;
    current_ = {args[1]};
  }
  // Sent after the lock is released, so a listener that calls current() cannot block on it.
  app.emit(kDeepLinkEvent, Json::array({args[1]}));
  return true;
}

std::vector<std::string> DeepLinkComponent::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkComponent::register_commands(App&, CommandTable& table) {
  table.add_sync("plugin:deep-link|get_current", [this](Invoke&) -> Result<Json> {
    std::vector<std::string> links = current();
    if (links.empty()) return Json(nullptr);
    return Json(links);
  });
}

}  // namespace qm::host
