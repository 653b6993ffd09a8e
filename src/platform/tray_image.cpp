/*
 * Paints the tray icons into an RGBA buffer by testing each pixel against circles and thick line
 * segments. There is no blending, so a pixel belongs to a shape or not. Later shapes overwrite
 * earlier ones: the mark, then the badge disc, then the white sign on it.
 */
#include <cmath>

#include "platform/tray.h"

namespace qm::platform {

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

void put(std::vector<std::uint8_t>& px, int x, int y, Rgba c) {
  if (x < 0 || y < 0 || x >= kTrayImageSize || y >= kTrayImageSize) return;
  // Four bytes a pixel, rows without padding: x = 1, y = 2 starts at (2 * 64 + 1) * 4 = 516.
  std::size_t i = (static_cast<std::size_t>(y) * kTrayImageSize + static_cast<std::size_t>(x)) * 4;
  px[i] = c.r;
  px[i + 1] = c.g;
  px[i + 2] = c.b;
  px[i + 3] = c.a;
}

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // The nearest point's place along the segment, 0 at a and 1 at b; clamping it rounds the line's
  // ends. The two ends must differ, or this divides by zero.
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

}  // namespace

// Drawn rather than stored: two small pictures do not justify an image
// decoder in the client.
std::vector<std::uint8_t> tray_image_rgba(TrayImage image) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kTrayImageSize) * kTrayImageSize * 4, 0);
  const Rgba mark{0x3b, 0x82, 0xf6, 0xff};
  const Rgba white{0xff, 0xff, 0xff, 0xff};
  const Rgba badge = image == TrayImage::kConnected ? Rgba{0x22, 0xc5, 0x5e, 0xff} : Rgba{0xef, 0x44, 0x44, 0xff};
  for (int y = 0; y < kTrayImageSize; ++y) {
    for (int x = 0; x < kTrayImageSize; ++x) {
      double cx = x + 0.5, cy = y + 0.5;
      // The mark: a ring with a tail, the letter Q.
      double r = std::hypot(cx - 28, cy - 28);
      // Both parts are 9 pixels thick: 24 - 15 for the ring, twice 4.5 for the tail.
      if ((r >= 15 && r <= 24) || distance_to_segment(cx, cy, 34, 34, 46, 46) <= 4.5) put(px, x, y, mark);
      // The badge in the lower right corner.
      double b = std::hypot(cx - 48, cy - 48);
      if (b <= 15) put(px, x, y, badge);
    }
  }
  // The disc begins at 48 - 15 = 33, so no earlier row or column can hold the sign.
  for (int y = 33; y < kTrayImageSize; ++y) {
    for (int x = 33; x < kTrayImageSize; ++x) {
      double cx = x + 0.5, cy = y + 0.5;
      bool stroke = image == TrayImage::kConnected
                        ? (distance_to_segment(cx, cy, 41, 48, 46, 53) <= 2 || distance_to_segment(cx, cy, 46, 53, 55, 43) <= 2)
                        : (distance_to_segment(cx, cy, 42, 42, 54, 54) <= 2 || distance_to_segment(cx, cy, 54, 42, 42, 54) <= 2);
      if (stroke && std::hypot(cx - 48, cy - 48) <= 15) put(px, x, y, white);
    }
  }
  return px;
}

}  // namespace qm::platform
