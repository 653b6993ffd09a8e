#pragma once

// The screens of the desktop, as the window toolkit sees them.

#include <optional>
#include <vector>

namespace qm::platform {

struct Monitor {
  int x = 0;  // physical pixels
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;  // physical pixels per logical pixel
};

class Monitors {
 public:
  virtual ~Monitors() = default;
  // REQUIRES: the event-loop thread.
  virtual std::optional<Monitor> primary() const = 0;
  virtual std::vector<Monitor> all() const = 0;
};

}  // namespace qm::platform
