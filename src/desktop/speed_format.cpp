#include "desktop/speed_format.h"

#include <array>

#include <fmt/format.h>

namespace qm::desktop {

std::string format_speed(std::uint64_t bytes_per_second) {
  if (bytes_per_second < 1024) return fmt::format("{} B/s", bytes_per_second);
  static constexpr std::array<const char*, 4> kUnits = {"KB/s", "MB/s", "GB/s", "TB/s"};
  double value = static_cast<double>(bytes_per_second) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string speed_text(bool shown, const std::optional<Speed>& sample) {
  if (!shown) return {};
  if (!sample) return "↑ —  ↓ —";
  return "↑ " + format_speed(sample->up) + "  ↓ " + format_speed(sample->down);
}

std::string tray_tooltip(const std::string& status_text, bool shown, const std::string& speed_line) {
  if (!shown) return status_text;
  return status_text + "\n" + speed_line;
}

}  // namespace qm::desktop
