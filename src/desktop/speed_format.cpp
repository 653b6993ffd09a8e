/*
 * Turns byte rates into the tray's texts: format_speed scales one rate and words it with the given
 * labels, speed_text joins an up and a down rate into one line, and tray_tooltip puts that line
 * under the status text.
 */
#include "desktop/speed_format.h"

#include <array>

#include <fmt/format.h>

#include "desktop/tray_menu.h"

namespace qm::desktop {

std::string format_speed(std::uint64_t bytes_per_second, const std::map<std::string, std::string>& labels) {
  if (bytes_per_second < 1024) return fmt::format("{} {}", bytes_per_second, tray_label(labels, "speed-b"));
  static constexpr std::array<std::string_view, 4> kUnits = {"speed-kb", "speed-mb", "speed-gb", "speed-tb"};
  double value = static_cast<double>(bytes_per_second) / 1024.0;
  std::size_t unit = 0;
  // The bound on unit keeps the index inside kUnits, so 2^52 stops dividing at 4096.0 with
  // speed-tb.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  std::string number = fmt::format("{:.1f}", value);
  // With one decimal the mark is the second character from the end: 1.5 becomes 1,5 when the label
  // is a comma.
  number.replace(number.size() - 2, 1, tray_label(labels, "speed-decimal"));
  return number + " " + tray_label(labels, kUnits[unit]);
}

std::string speed_text(bool shown, const std::optional<Speed>& sample,
                       const std::map<std::string, std::string>& labels) {
  if (!shown) return {};
  if (!sample) return "↑ —  ↓ —";
  return "↑ " + format_speed(sample->up, labels) + "  ↓ " + format_speed(sample->down, labels);
}

std::string tray_tooltip(const std::string& status_text, bool shown, const std::string& speed_line) {
  if (!shown) return status_text;
  return status_text + "\n" + speed_line;
}

}  // namespace qm::desktop
