// The KConfig reader behind the KDE proxy store: any text it accepts is
// written back byte for byte, and a value it sets reads back as set after a
// second parse, whatever the rest of the file holds (other groups, repeated
// groups, flags, translations, odd line endings).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/kconfig_text.h"

namespace {

constexpr const char* kGroup = "Proxy Settings";

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::platform::KConfigText;
  auto [choice, text] = qm::fuzz::split_input(data, size, 3);
  qm::Result<KConfigText> config = KConfigText::parse(text);
  if (!config) return 0;
  require(config->text() == text);
  (void)config->file_immutable();
  (void)config->entry_immutable(kGroup, "httpProxy");
  (void)config->value(kGroup, "NoProxyFor");
  switch (choice) {
    case 0: {
      const std::string value = "http://127.0.0.1 7890\\ with \n escapes\t";
      config->set_value(kGroup, "httpProxy", value);
      qm::Result<KConfigText> again = KConfigText::parse(config->text());
      require(again.has_value());
      require(again->value(kGroup, "httpProxy") == value);
      break;
    }
    case 1:
      config->remove_entry(kGroup, "ProxyType");
      (void)config->remove_group_if_empty(kGroup, true);
      require(KConfigText::parse(config->text()).has_value());
      break;
    default:
      if (auto line = config->entry_line(kGroup, "socksProxy")) config->set_line(kGroup, "socksProxy", *line);
      require(KConfigText::parse(config->text()).has_value());
      break;
  }
  return 0;
}
