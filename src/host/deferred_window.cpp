/*
 * Stands in for a window and puts off making the real one until a show, a close or a page load
 * calls for it. Until then the setters edit the stored configuration and status() reads from it;
 * afterwards each call is forwarded. The real window is kept in two pointers, one for the
 * event-loop thread and one under a mutex for send_frame.
 */
#include "host/deferred_window.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace qm::host {

DeferredWindow::DeferredWindow(WindowConfig config, Make make) : config_(std::move(config)), make_(std::move(make)) {}

// A failure leaves made_ null, so the next call that needs the window tries again.
Result<Window*> DeferredWindow::real() {
  if (made_) return made_.get();
  WindowConfig config = config_;
  config.visible = false;
  config.defer_page = true;
  Result<std::shared_ptr<Window>> made = make_(config);
  if (!made) {
    spdlog::error("window {}: not made: {}", config_.label, made.error().describe());
    return fail(made.error());
  }
  made_ = std::move(*made);
  // The configuration has no field used here for coordinates, so a kept position is applied once
  // the window exists.
  if (position_) (void)made_->set_position(position_->first, position_->second);
  {
    std::lock_guard lock(mutex_);
    for_frames_ = made_;
  }
  return made_.get();
}

// The pointer is copied under the lock and used outside it: the window stays alive for the call,
// and the mutex is not held while the frame is sent.
void DeferredWindow::send_frame(std::string frame) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mutex_);
    window = for_frames_;
  }
  if (window) window->send_frame(std::move(frame));
}

Status DeferredWindow::request(WindowRequest request) {
  if (!made_) {
    switch (request) {
      case WindowRequest::kShow:
      case WindowRequest::kClose:
        break;  // these need the real window
      case WindowRequest::kCenter:
        config_.center = true;
        // Centring and an explicit position exclude each other, and the later request wins;
        // set_position clears the centre flag in turn.
        position_.reset();
        return {};
      default:
        // Hiding, focusing, (un)minimising or maximising a window nobody
        // has seen yet changes nothing a user could tell.
        return {};
    }
  }
  ASSIGN_OR_RETURN(Window * window, real());
  return window->request(request);
}

Status DeferredWindow::set_size(WindowGeometry size) {
  if (made_) return made_->set_size(size);
  // The minimum wins over the request, and 1 is the floor: with a minimum of 900x700, asking for
  // 1000x500 stores 1000x700.
  config_.width = std::max({size.width, config_.min_width, 1});
  config_.height = std::max({size.height, config_.min_height, 1});
  return {};
}

Status DeferredWindow::set_min_size(WindowGeometry size) {
  if (made_) return made_->set_min_size(size);
  config_.min_width = std::max(size.width, 0);
  config_.min_height = std::max(size.height, 0);
  // A raised minimum also lifts the stored size, so the two agree whichever setter is called
  // first.
  config_.width = std::max(config_.width, config_.min_width);
  config_.height = std::max(config_.height, config_.min_height);
  return {};
}

Status DeferredWindow::set_resizable(bool resizable) {
  if (made_) return made_->set_resizable(resizable);
  config_.resizable = resizable;
  return {};
}

Status DeferredWindow::set_always_on_top(bool on_top) {
  if (made_) return made_->set_always_on_top(on_top);
  config_.always_on_top = on_top;
  return {};
}

Status DeferredWindow::set_position(int x, int y) {
  if (made_) return made_->set_position(x, y);
  position_ = std::make_pair(x, y);
  config_.center = false;
  return {};
}

WindowStatus DeferredWindow::status() const {
  if (made_) return made_->status();
  WindowStatus s;
  s.visible = false;
  s.resizable = config_.resizable;
  s.always_on_top = config_.always_on_top;
  s.decorated = config_.decorations;
  s.size = {config_.width, config_.height};
  s.min_size = {config_.min_width, config_.min_height};
  s.title = config_.title;
  return s;
}

bool DeferredWindow::page_visible() const { return made_ && made_->page_visible(); }

void DeferredWindow::load_page() {
  Result<Window*> window = real();
  if (window) (*window)->load_page();
}

bool DeferredWindow::take_page_show_hold() { return made_ && made_->take_page_show_hold(); }

}  // namespace qm::host
