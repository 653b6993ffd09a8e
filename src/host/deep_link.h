#pragma once

// Deep links: the URL schemes the application answers to. A link handed
// over by a later start becomes the current link list and is announced to
// the pages as "deep-link://new-url".

#include <mutex>
#include <string>
#include <vector>

#include "host/app.h"

namespace qm::host {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// True when `text` is a URL of one of `schemes` (lower case): a scheme of
// letters, digits, "+", "-" and ".", no space or control character, at most
// 64 KiB. A second start hands over any text it was given; this decides.
bool is_deep_link(const std::vector<std::string>& schemes, std::string_view text);

class DeepLinkComponent final : public Component {
 public:
  std::string_view name() const override { return "deep-link"; }
  Status start(App& app) override;
  void register_commands(App& app, CommandTable& table) override;

  // Acts only when `args` (program path first) holds exactly one more
  // argument and it is a URL of a registered scheme. True when it did.
  bool handle_args(App& app, const std::vector<std::string>& args);

  std::vector<std::string> current() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

}  // namespace qm::host
