/*
 * Turns the proxy switch in the desktop's settings store into one of two message keys.
 */
#include "system_tools/proxy_diagnostics.h"

#include "base/message_keys.h"

namespace qm {

Result<std::string> proxy_diagnostics_task(platform::InternetSettings& settings) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::InternetSettingsKey> key, settings.open(platform::KeyAccess::kRead));
  Result<std::optional<platform::RawValue>> value = key->read(platform::kProxyEnable);
  // A failed read, a missing value and an unusable number all end as no number, hence disabled.
  std::optional<std::uint32_t> number = value && *value ? platform::read_number(**value) : std::nullopt;
  return std::string(number && *number != 0 ? keys::kSystemProxyEnabled : keys::kSystemProxyDisabled);
}

}  // namespace qm
