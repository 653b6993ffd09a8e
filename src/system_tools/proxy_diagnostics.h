#pragma once

// Whether the desktop's system proxy is switched on, read through the
// Internet Settings interface (GNOME's proxy settings, or the file store):
// "ProxyEnable" as a 4-byte number in either byte order, not 0.
//
// Thread rules: reads only; takes no lock; runs beside anything.

#include <string>

#include "base/result.h"
#include "platform/internet_settings.h"

namespace qm {

// "native.systemProxyEnabled" or "native.systemProxyDisabled" (also for a
// missing value or one of another type or size); the store's error text
// when it cannot be opened.
Result<std::string> proxy_diagnostics_task(platform::InternetSettings& settings);

}  // namespace qm
