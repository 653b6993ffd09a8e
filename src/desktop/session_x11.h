#pragma once

// A second X client for the session tests: presses keys through XTest,
// holds key grabs, finds and inspects top-level windows. Kept apart from
// the tests because Xlib's macros (Status, None, Bool) clash with ours.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::desktop::testing {

class XClient {
 public:
  XClient();  // opens DISPLAY; ok() says whether that worked
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Presses the keys (X keysym names, "Control_L", "k") in order and
  // releases them in reverse.
  void tap(std::initializer_list<const char*> keys);
  // Grabs `key` with Control and Alt on the root window, for this client.
  bool grab_control_alt(const char* key);
  void ungrab_all();

  // The viewable top-level window titled `title`, waited for; 0 if none.
  std::uint64_t find_window(const std::string& title, std::chrono::milliseconds deadline);
  std::pair<int, int> size(std::uint64_t window);
  std::pair<int, int> root_position(std::uint64_t window);
  std::vector<std::string> net_wm_state(std::uint64_t window);
  void move(std::uint64_t window, int x, int y);

 private:
  void* display_ = nullptr;
};

}  // namespace qm::desktop::testing
