/*
 * Every overridden operation passes through step() first, which either refuses it before any state
 * changes or logs it; only then is the menu, image or tooltip updated. Tests read the outcome
 * through the accessors and play the user's part with click() and activate(), which call the
 * callbacks that create() stored. Nothing here is locked, so calls must not overlap.
 */
#pragma once

// A TrayBackend for tests: keeps the menu as a tree, records every change
// and can be told to fail the n-th operation from now on.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace qm::platform {

class FakeTray final : public TrayBackend {
 public:
  Status create(const std::string& icon_id, const std::vector<TrayEntry>& menu, TrayImage image,
                const std::string& tooltip, TrayCallbacks callbacks) override {
    // Checked before the assignments, so a create told to fail keeps the earlier menu and
    // callbacks.
    RETURN_IF_ERROR(step("create"));
    icon_id_ = icon_id;
    menu_ = menu;
    image_ = image;
    tooltip_ = tooltip;
    callbacks_ = std::move(callbacks);
    return {};
  }
  Status set_text(const std::string& id, const std::string& text) override {
    RETURN_IF_ERROR(step("set_text " + id));
    // An unknown id fails only here, after step() has logged the operation, so operations() lists
    // it all the same.
    return with(id, [&](TrayEntry& e) { e.text = text; });
  }
  Status set_enabled(const std::string& id, bool enabled) override {
    RETURN_IF_ERROR(step("set_enabled " + id));
    return with(id, [&](TrayEntry& e) { e.enabled = enabled; });
  }
  Status set_checked(const std::string& id, bool checked) override {
    RETURN_IF_ERROR(step("set_checked " + id));
    return with(id, [&](TrayEntry& e) { e.checked = checked; });
  }
  Status insert(const std::string& parent, std::size_t position, const TrayEntry& entry) override {
    RETURN_IF_ERROR(step("insert " + entry.id));
    // An empty parent means the top level; otherwise the entry goes among the children of the
    // parent, found at any depth.
    std::vector<TrayEntry>* list = &menu_;
    if (!parent.empty()) {
      TrayEntry* p = find(menu_, parent);
      if (!p) return fail("no entry " + parent);
      list = &p->children;
    }
    // A position past the end appends: with 3 entries, position 10 becomes 3. Without the clamp
    // the iterator would be out of range.
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(std::min(position, list->size())), entry);
    return {};
  }
  Status remove(const std::string& id) override {
    RETURN_IF_ERROR(step("remove " + id));
    // The entry's children go with it.
    return erase(menu_, id) ? Status{} : fail("no entry " + id);
  }
  Status set_image(TrayImage image) override {
    RETURN_IF_ERROR(step("set_image"));
    image_ = image;
    return {};
  }
  Status set_tooltip(const std::string& text) override {
    RETURN_IF_ERROR(step("set_tooltip"));
    tooltip_ = text;
    return {};
  }

  // The operation after the next `n` fails (once).
  void fail_after(int n) { fail_in_ = n; }
  const std::vector<TrayEntry>& menu() const { return menu_; }
  // The cast only lets a const accessor share find(); the tree is not written. The pointer holds
  // until the menu next changes, and is null for an unknown id.
  const TrayEntry* entry(const std::string& id) const { return find(const_cast<std::vector<TrayEntry>&>(menu_), id); }
  TrayImage image() const { return image_; }
  const std::string& tooltip() const { return tooltip_; }
  const std::string& icon_id() const { return icon_id_; }
  const std::vector<std::string>& operations() const { return operations_; }
  void clear_operations() { operations_.clear(); }
  // Passes the id straight on, without looking whether the menu has such an entry or whether it is
  // enabled.
  void click(const std::string& id) { callbacks_.clicked(id); }
  void activate() { callbacks_.activated(); }

 private:
  // After fail_after(2), two operations pass and count 2 down to 1 and 0; the third finds 0 and
  // fails. A refused operation is not logged.
  Status step(std::string what) {
    if (fail_in_ == 0) {
      // Back to -1, the disarmed value, so that the following operations pass again.
      fail_in_ = -1;
      return fail("tray operation failed", what);
    }
    if (fail_in_ > 0) --fail_in_;
    operations_.push_back(std::move(what));
    return {};
  }
  template <class F>
  Status with(const std::string& id, F f) {
    TrayEntry* e = find(menu_, id);
    if (!e) return fail("no entry " + id);
    f(*e);
    return {};
  }
  // Depth first, an entry before its children; with duplicate ids the first one met wins.
  static TrayEntry* find(std::vector<TrayEntry>& list, const std::string& id) {
    for (TrayEntry& e : list) {
      if (e.id == id) return &e;
      if (TrayEntry* inner = find(e.children, id)) return inner;
    }
    return nullptr;
  }
  static bool erase(std::vector<TrayEntry>& list, const std::string& id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == id) {
        // The erase invalidates the iterator, so the loop must be left at once.
        list.erase(it);
        return true;
      }
      if (erase(it->children, id)) return true;
    }
    return false;
  }

  std::string icon_id_;
  std::vector<TrayEntry> menu_;
  TrayImage image_ = TrayImage::kDefault;
  std::string tooltip_;
  TrayCallbacks callbacks_;
  int fail_in_ = -1;
  std::vector<std::string> operations_;
};

}  // namespace qm::platform
