/*
 * Stands in for real windows when there is no display: each window is a label plus a recorded
 * status, and its frames go out through the bridge server. The factory owns that server, issues a
 * token for each window and announces the URL that a browser tab opens to attach. Requests and
 * setters change the status under the window's mutex, and status returns a copy of it. Windows
 * hold only a reference to the server, so they must not be used after the factory is gone.
 */
#include "host/headless_window.h"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace qm::host {

namespace {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(App& app, const WindowConfig& config, BridgeServer& server)
      : app_(app), label_(config.label), server_(server) {
    status_.visible = config.visible;
    status_.resizable = config.resizable;
    status_.decorated = config.decorations;
    status_.always_on_top = config.always_on_top;
    status_.size = {config.width, config.height};
    status_.min_size = {config.min_width, config.min_height};
    status_.title = config.title;
  }

  const std::string& label() const override { return label_; }
  void send_frame(std::string frame) override { server_.send_to_window(label_, frame); }
  void send_page_frame(std::uint64_t page, std::string frame) override {
    server_.send_to_page(label_, page, std::move(frame));
  }

  Status request(WindowRequest request) override {
    // A close goes past the hooks first, which may keep the window and
    // hide it instead; they run without our lock, as they call back.
    if (request == WindowRequest::kClose && app_.window_event(*this, {WindowEventKind::kCloseRequested})) return {};
    std::lock_guard lock(mutex_);
    switch (request) {
      case WindowRequest::kShow: status_.visible = true; break;
      case WindowRequest::kHide: status_.visible = false; break;
      case WindowRequest::kSetFocus: status_.focused = true; break;
      case WindowRequest::kMinimize: status_.minimized = true; break;
      case WindowRequest::kUnminimize: status_.minimized = false; break;
      case WindowRequest::kToggleMaximize: status_.maximized = !status_.maximized; break;
      case WindowRequest::kUnmaximize: status_.maximized = false; break;
      case WindowRequest::kClose: status_.visible = false; break;
      // Centering and dragging have nothing to record, so they succeed without effect.
      case WindowRequest::kCenter: break;
      case WindowRequest::kStartDragging: break;
    }
    return {};
  }
  Status set_size(WindowGeometry size) override {
    std::lock_guard lock(mutex_);
    // Each dimension is raised to the minimum by itself: with a minimum of 800x600, a request for
    // 640x700 records 800x700.
    status_.size = {std::max(size.width, status_.min_size.width), std::max(size.height, status_.min_size.height)};
    return {};
  }
  Status set_min_size(WindowGeometry size) override {
    std::lock_guard lock(mutex_);
    status_.min_size = size;
    return {};
  }
  Status set_resizable(bool resizable) override {
    std::lock_guard lock(mutex_);
    status_.resizable = resizable;
    return {};
  }
  Status set_always_on_top(bool on_top) override {
    std::lock_guard lock(mutex_);
    status_.always_on_top = on_top;
    return {};
  }
  Status set_position(int x, int y) override {
    std::lock_guard lock(mutex_);
    status_.x = x;
    status_.y = y;
    // Marks x and y as really set, so a reader can tell a chosen position from the initial values.
    status_.has_position = true;
    return {};
  }
  WindowStatus status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Nobody sees a tab that is not attached, whatever was last asked of it.
  bool page_visible() const override { return server_.has_connection(label_); }

 private:
  App& app_;
  std::string label_;
  BridgeServer& server_;
  // Guards status_; mutable so that the const status() can lock it.
  mutable std::mutex mutex_;
  WindowStatus status_;
};

}  // namespace

HeadlessWindowFactory::HeadlessWindowFactory(std::unique_ptr<BridgeServer> server, std::FILE* out,
                                             WindowUrlCallback on_url)
    : server_(std::move(server)), out_(out), on_url_(std::move(on_url)) {}

Result<std::unique_ptr<WindowFactory>> HeadlessWindowFactory::make(App& app, std::uint16_t port, std::FILE* out,
                                                                   WindowUrlCallback on_url, BridgeLimits limits) {
  // If the server fails to start, its error is returned from here and no factory is made.
  ASSIGN_OR_RETURN(std::unique_ptr<BridgeServer> server, BridgeServer::start(app, port, limits));
  return std::unique_ptr<WindowFactory>(new HeadlessWindowFactory(std::move(server), out, std::move(on_url)));
}

Result<std::shared_ptr<Window>> HeadlessWindowFactory::create(App& app, const WindowConfig& config) {
  std::string token = server_->issue_token(config.label);
  // The default page is served as the root, so "index.html" leaves the path empty, while another
  // value such as "tray.html" is put in as it is.
  std::string page = config.url == "index.html" ? "" : config.url;
  // The token sits in the URL fragment, which a browser keeps to itself and does not send in the
  // HTTP request.
  std::string url = fmt::format("http://127.0.0.1:{}/{}#token={}", server_->port(), page, token);
  if (out_) {
    std::fprintf(out_, "%s: %s\n", config.label.c_str(), url.c_str());
    // Standard output is usually fully buffered when piped, so without the flush a program waiting
    // for the line might not see it.
    std::fflush(out_);
  }
  // The callback runs before the window object exists, so it can rely only on the label and URL it
  // is given.
  if (on_url_) on_url_(config.label, url);
  return std::shared_ptr<Window>(std::make_shared<HeadlessWindow>(app, config, *server_));
}

void HeadlessWindowFactory::shutdown() { server_->stop(); }

}  // namespace qm::host
