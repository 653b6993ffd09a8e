#pragma once

// A window that is only its configuration until it is first shown or its
// page is needed (a start in the tray): then the real window is made, and
// with it the toolkit and web engine are loaded if nothing loaded them yet.
// What is asked of it before then (size, position, limits) is kept and
// applied to the real window as it is made; status() answers from it.
//
// Threads: as Window. The real window is made on the event-loop thread;
// send_frame may come from any thread and is dropped while no real window
// exists (there is no page to deliver to; EventHub::hold keeps what must
// reach the next page).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/app_context.h"
#include "host/window.h"

namespace qm::host {

class DeferredWindow final : public Window {
 public:
  // Makes the real window, hidden and with its page deferred, from the
  // configuration as it stands then.
  using Make = std::function<Result<std::shared_ptr<Window>>(const WindowConfig& config)>;

  DeferredWindow(WindowConfig config, Make make);

  const std::string& label() const override { return config_.label; }
  void send_frame(std::string frame) override;
  Status request(WindowRequest request) override;
  Status set_size(WindowGeometry size) override;
  Status set_min_size(WindowGeometry size) override;
  Status set_resizable(bool resizable) override;
  Status set_always_on_top(bool on_top) override;
  Status set_position(int x, int y) override;
  WindowStatus status() const override;
  bool page_visible() const override;
  void load_page() override;
  bool take_page_show_hold() override;

  // Whether the real window has been made. REQUIRES: event-loop thread.
  bool made() const { return made_ != nullptr; }

 private:
  // The real window, made now if it was not yet (null with the reason
  // logged when that failed).
  Result<Window*> real();

  WindowConfig config_;
  Make make_;
  std::optional<std::pair<int, int>> position_;
  // Loop thread only; the copy below is the one send_frame reads.
  std::shared_ptr<Window> made_;
  mutable std::mutex mutex_;
  std::shared_ptr<Window> for_frames_;
};

}  // namespace qm::host
