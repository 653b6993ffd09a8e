/*
 * Keeps the tray icon and its menu in step with the page's snapshots and with the connection.
 * build() creates the menu, update() applies a snapshot, and follow_connection() redoes the status
 * between snapshots with the labels the last one left. apply_speed() takes the status text those
 * methods stored and combines it with the speed for the tooltip. After the build, status, node
 * items and speed line are recorded only once the tray has accepted them, so the records tell a
 * later call what still has to change. Clicks travel the other way, out through the hooks.
 */
#include "desktop/tray.h"

#include <spdlog/spdlog.h>


namespace qm::desktop {

namespace {

// Every state but kConnected, reconnecting included, shows the default image.
platform::TrayImage tray_image(ConnectionState state) {
  return state == ConnectionState::kConnected ? platform::TrayImage::kConnected : platform::TrayImage::kDefault;
}

}  // namespace

// The status begins as the idle text with the built-in labels, "Quenmoor · Disconnected", so
// status_text() has an answer before build() runs.
TrayControls::TrayControls(std::unique_ptr<platform::TrayBackend> backend, TrayHooks hooks)
    : backend_(std::move(backend)),
      hooks_(std::move(hooks)),
      status_text_(tray_status_text({}, ConnectionState::kIdle)) {}

Status TrayControls::build(const std::optional<TraySnapshot>& restored, ConnectionState state) {
  if (restored) {
    show_tray_speed_.store(restored->show_tray_speed);
    // Held for this block alone: create_icon() calls status_text(), which takes the same
    // non-recursive mutex and would deadlock. The text is stored first because the icon is created
    // with it.
    std::lock_guard lock(status_mutex_);
    status_text_ = tray_status_text(restored->labels, state);
    image_ = tray_image(state);
    labels_ = restored->labels;
  }
  Status built = create_icon(restored, state);
  // After the icon, so the speed window never comes up beside a missing tray
  // entry; it follows the kept flag whether or not this run has a tray.
  if (restored && restored->show_tray_speed && hooks_.speed_window) hooks_.speed_window(true);
  return built;
}

Status TrayControls::create_icon(const std::optional<TraySnapshot>& restored, ConnectionState state) {
  // No backend is a success, not an error, so a run without a tray goes on normally.
  if (!backend_) {
    spdlog::info("tray: this run has no tray icon (no desktop window host)");
    return {};
  }
  platform::TrayCallbacks callbacks;
  // The callbacks keep a plain pointer to this object, so it must stay at its address for as long
  // as the backend can call them.
  callbacks.clicked = [this](const std::string& id) { on_click(id); };
  callbacks.activated = [this] { on_activate(); };
  if (!restored) {
    return backend_->create(kTrayIconId, initial_tray_menu(), platform::TrayImage::kDefault, status_text(),
                            std::move(callbacks));
  }
  // status_text() takes status_mutex_ while this lock is held, so code holding status_mutex_ must
  // not take nodes_mutex_.
  std::lock_guard nodes_lock(nodes_mutex_);
  RETURN_IF_ERROR(backend_->create(kTrayIconId, tray_menu_for(*restored, state), tray_image(state), status_text(),
                                   std::move(callbacks)));
  // The node items are in the menu: the first page's snapshot replaces them
  // only when its list differs.
  node_entries_ = restored->nodes;
  return {};
}

std::string TrayControls::status_text() const {
  std::lock_guard lock(status_mutex_);
  return status_text_;
}

Result<bool> TrayControls::update(const PublishedConnection& connection, const TraySnapshot& snapshot) {
  // However far the snapshot got, the speed display looks again at the flag
  // and the status.
  struct Announce {
    // Notifies on every return, the early ones of RETURN_IF_ERROR included. Being declared before
    // nodes_lock, it is destroyed after it, so listeners are told with no tray lock held.
    ChangeNotice& changes;
    ~Announce() { changes.notify(); }
  } announce{changes_};
  // Keeping the snapshot and following the speed flag need nothing from the connection, so they
  // come before the poisoned check and happen even when that returns false.
  if (hooks_.keep_snapshot) hooks_.keep_snapshot(snapshot);
  show_tray_speed_.store(snapshot.show_tray_speed);
  if (hooks_.speed_window) hooks_.speed_window(snapshot.show_tray_speed);

  // Read once, so phase, restart counts and node state below belong to the same moment.
  std::shared_ptr<const ConnectionView> view = connection.read();
  if (view->poisoned) return false;
  const ConnectionState state = view->phase;

  std::string status = tray_status_text(snapshot.labels, state, view->restart, view->failing, view->node_unanswered);
  platform::TrayBackend* tray = backend_.get();
  if (tray) {
    RETURN_IF_ERROR(tray->set_image(tray_image(state)));
    RETURN_IF_ERROR(tray->set_text(kTrayStatusItem, status));
  }
  {
    // Reached only when the tray took both image and text. After a failure the old values stay,
    // and follow_connection() still sees a difference to apply. The labels are kept for that
    // method, which gets no snapshot.
    std::lock_guard lock(status_mutex_);
    status_text_ = status;
    image_ = tray_image(state);
    labels_ = snapshot.labels;
  }
  TrayEnables enables = tray_enables(state, snapshot.ready, snapshot.busy, !snapshot.nodes.empty());
  auto label = [&](std::string_view key) { return tray_label(snapshot.labels, key); };

  std::lock_guard nodes_lock(nodes_mutex_);
  if (!tray) {
    node_entries_ = snapshot.nodes;
    return true;
  }
  RETURN_IF_ERROR(tray->set_text(kTrayNodeList, node_list_title(snapshot)));
  RETURN_IF_ERROR(tray->set_enabled(kTrayNodeList, enables.node_list));
  RETURN_IF_ERROR(tray->set_text("profile", profile_line(snapshot)));

  // An unchanged list is not rebuilt; the loop after this block brings its marks and enabled flags
  // up to date.
  if (node_entries_ != snapshot.nodes) {
    // What is removed is forgotten at once, so a failure half-way leaves
    // exactly the items appended so far and the next snapshot rebuilds.
    while (!node_entries_.empty()) {
      RETURN_IF_ERROR(tray->remove(kSelectNodePrefix + node_entries_.front().id));
      node_entries_.erase(node_entries_.begin());
    }
    for (const TrayNode& node : snapshot.nodes) {
      // The count of items so far is the insert position, so nodes are appended in order at 0, 1,
      // 2. Busy is passed as false because the next loop sets each item's enabled flag anyway.
      RETURN_IF_ERROR(tray->insert(kTrayNodeList, node_entries_.size(), tray_node_entry(node, snapshot.selected, false)));
      node_entries_.push_back(node);
    }
  }
  // Runs for a kept list too, since the selection and the busy flag can change while the nodes
  // stay the same.
  for (const TrayNode& node : node_entries_) {
    std::string id = kSelectNodePrefix + node.id;
    RETURN_IF_ERROR(tray->set_checked(id, node.id == snapshot.selected));
    RETURN_IF_ERROR(tray->set_enabled(id, node.enabled && !snapshot.busy));
  }
  RETURN_IF_ERROR(tray->set_enabled("connect", enables.connect));
  RETURN_IF_ERROR(tray->set_enabled("disconnect", enables.disconnect));

  // Menu ids double as label keys, so one string finds both the item and its text.
  for (std::string_view id : {"connect", "disconnect", "route-title", "more"}) {
    RETURN_IF_ERROR(tray->set_text(std::string(id), label(id)));
  }
  for (std::string_view id : kLabelItems) RETURN_IF_ERROR(tray->set_text(std::string(id), label(id)));
  for (std::string_view id : kModeItems) {
    RETURN_IF_ERROR(tray->set_text(std::string(id), label(id)));
    RETURN_IF_ERROR(tray->set_checked(std::string(id), id == snapshot.mode));
    RETURN_IF_ERROR(tray->set_enabled(std::string(id), enables.choices));
  }
  for (std::string_view id : kRouteItems) {
    RETURN_IF_ERROR(tray->set_text(std::string(id), label(id)));
    RETURN_IF_ERROR(tray->set_checked(std::string(id), id == snapshot.route));
    RETURN_IF_ERROR(tray->set_enabled(std::string(id), enables.choices));
  }
  return true;
}

Status TrayControls::follow_connection(const ConnectionView& connection) {
  const platform::TrayImage image = tray_image(connection.phase);
  std::string status;
  {
    std::lock_guard lock(status_mutex_);
    status = tray_status_text(labels_, connection.phase, connection.restart, connection.failing, connection.node_unanswered);
    // Text and image must both match before the tray calls are skipped. The lock ends with this
    // block and is not held during those calls.
    if (status == status_text_ && image == image_) return {};
  }
  if (platform::TrayBackend* tray = backend_.get()) {
    RETURN_IF_ERROR(tray->set_image(image));
    RETURN_IF_ERROR(tray->set_text(kTrayStatusItem, status));
  }
  std::lock_guard lock(status_mutex_);
  // changes_ is not notified here; the tooltip takes up the new status at the next apply_speed().
  status_text_ = std::move(status);
  image_ = image;
  return {};
}

void TrayControls::on_click(const std::string& id) {
  if (id == "open") {
    if (hooks_.show_main_window) hooks_.show_main_window();
    return;
  }
  if (id == "quit") {
    if (hooks_.quit) hooks_.quit();
    return;
  }
  // These three ask for the main window first and then emit their action as well. "open" and
  // "quit" have returned above without emitting, and other ids, node items among them, are only
  // emitted.
  if ((id == "help" || id == "sub" || id == "settings") && hooks_.show_main_window) hooks_.show_main_window();
  if (hooks_.emit_action) hooks_.emit_action(id);
}

void TrayControls::on_activate() {
  if (hooks_.show_main_window) hooks_.show_main_window();
}

Status TrayControls::apply_speed(bool shown, const std::optional<Speed>& sample) {
  std::string status;
  std::map<std::string, std::string> labels;
  {
    // Status and labels are copied together, so the text and tooltip below use a matching pair,
    // and this lock is released before speed_mutex_ is taken.
    std::lock_guard lock(status_mutex_);
    status = status_text_;
    labels = labels_;
  }
  std::string text = speed_text(shown, sample, labels);
  std::lock_guard lock(speed_mutex_);
  if (speed_display_ && speed_display_->text == text && speed_display_->shown == shown &&
      speed_display_->status == status) {
    return {};
  }
  if (platform::TrayBackend* tray = backend_.get()) {
    RETURN_IF_ERROR(tray->set_tooltip(tray_tooltip(status, shown, text)));
    // The last recorded display tells whether the speed item is in the menu: shown and placed
    // changes its text, shown and not placed inserts it, hidden and placed removes it. A failed
    // insert is not recorded, so the next call inserts again instead of setting text on an item
    // that is not there.
    bool placed = speed_display_ && speed_display_->shown;
    if (shown && placed) {
      RETURN_IF_ERROR(tray->set_text(kTraySpeedItem, text));
    } else if (shown) {
      RETURN_IF_ERROR(tray->insert("", kTraySpeedPosition, tray_speed_entry(text)));
    } else if (placed) {
      RETURN_IF_ERROR(tray->remove(kTraySpeedItem));
    }
  }
  speed_display_ = SpeedDisplay{std::move(text), shown, std::move(status)};
  return {};
}

}  // namespace qm::desktop
