#pragma once

// The texts of the live speed: one rate, the tray's speed line and the
// tooltip. Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm::desktop {

// One sample of the core's traffic, bytes per second.
struct Speed {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const Speed&) const = default;
};

// Below 1024: "N B/s". Else KB/s, and while the value is 1024 or more, the
// next of MB/s, GB/s, TB/s (none above), with exactly one decimal. The value
// is compared before rounding: 1,048,575 gives "1024.0 KB/s". The units are
// the tray labels "speed-b" … "speed-tb" of `labels` (the page's language),
// and the decimal mark its "speed-decimal"; the built-in English ones where
// it has none.
std::string format_speed(std::uint64_t bytes_per_second, const std::map<std::string, std::string>& labels = {});

// The tray's speed line: "" when the speed is not shown, "↑ <up>  ↓ <down>"
// for a sample, "↑ —  ↓ —" without one.
std::string speed_text(bool shown, const std::optional<Speed>& sample,
                       const std::map<std::string, std::string>& labels = {});

// The status text alone, or the status text, a line feed and the speed
// line when the speed is shown.
std::string tray_tooltip(const std::string& status_text, bool shown, const std::string& speed_line);

}  // namespace qm::desktop
