#pragma once

// The system tray: one icon with a context menu. The caller describes the
// menu as a tree of entries with stable ids and then changes single entries
// by id; the backend owns the toolkit objects.
//
// Threads: every call runs on the event-loop (main) thread, and the click
// callbacks are called there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::platform {

enum class TrayEntryKind { kItem, kCheck, kSeparator, kSubmenu };

struct TrayEntry {
  std::string id;  // unique in the menu; separators and the More submenu get generated ids
  TrayEntryKind kind = TrayEntryKind::kItem;
  std::string text;  // as shown; "_" is escaped by the backend where it marks mnemonics
  bool enabled = true;
  bool checked = false;
  std::vector<TrayEntry> children;  // kSubmenu only
};

// The two icon images, each 64 x 64 RGBA (16,384 bytes).
enum class TrayImage { kDefault, kConnected };

struct TrayCallbacks {
  std::function<void(const std::string& id)> clicked;  // a menu entry was activated
  std::function<void()> activated;                     // the icon itself was clicked (primary button)
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // Creates the icon with `menu` (top level, in order), `image` and
  // `tooltip`. Called once, before any other call.
  virtual Status create(const std::string& icon_id, const std::vector<TrayEntry>& menu, TrayImage image,
                        const std::string& tooltip, TrayCallbacks callbacks) = 0;

  virtual Status set_text(const std::string& id, const std::string& text) = 0;
  virtual Status set_enabled(const std::string& id, bool enabled) = 0;
  virtual Status set_checked(const std::string& id, bool checked) = 0;
  // Inserts `entry` into the submenu `parent` ("" = the top level) at
  // `position` (clamped to the end).
  virtual Status insert(const std::string& parent, std::size_t position, const TrayEntry& entry) = 0;
  // Takes the entry out of its menu. An entry created with the menu but not
  // placed (see create_detached) can be inserted again later.
  virtual Status remove(const std::string& id) = 0;
  virtual Status set_image(TrayImage image) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
};

// The built-in images, 64 x 64 RGBA rows top to bottom: the client's mark
// with a red cross (default) or a green check mark (connected).
std::vector<std::uint8_t> tray_image_rgba(TrayImage image);
inline constexpr int kTrayImageSize = 64;

}  // namespace qm::platform
