#pragma once

// Framework components for the desktop facilities the pages use directly:
// start at login ("plugin:autostart|…"), the notification permission
// ("plugin:notification|…") and the folder picker ("plugin:dialog|open").
// Each takes its facility from the platform layer, so tests hand in fakes.

#include <functional>
#include <memory>
#include <string_view>

#include "host/app.h"
#include "platform/autostart.h"
#include "platform/file_dialog.h"
#include "platform/notifications.h"

namespace qm::host {

// "plugin:autostart|enable", "disable" and "is_enabled" (blocking: they
// touch files). enable/disable answer null; is_enabled a boolean.
class AutostartComponent final : public Component {
 public:
  explicit AutostartComponent(std::shared_ptr<platform::Autostart> autostart) : autostart_(std::move(autostart)) {}
  std::string_view name() const override { return "autostart"; }
  void register_commands(App& app, CommandTable& table) override;

 private:
  std::shared_ptr<platform::Autostart> autostart_;
};

// "plugin:notification|is_permission_granted" and "request_permission":
// granted while a notification server answers on the session bus (there is
// no per-application grant to ask the user for on this desktop). The
// request answers "granted" or "denied", as the page's Notification does.
class NotificationComponent final : public Component {
 public:
  explicit NotificationComponent(std::shared_ptr<platform::Notifier> notifier) : notifier_(std::move(notifier)) {}
  std::string_view name() const override { return "notification"; }
  void register_commands(App& app, CommandTable& table) override;

 private:
  std::shared_ptr<platform::Notifier> notifier_;
};

// "plugin:dialog|open" with {directory: true}: one folder, or null when the
// user cancels. Without a desktop (a headless run) it answers
// "native.dialogUnavailable" instead of a dialog nobody could see; file
// picks go through the commands that need them. The call waits for the
// user without a thread, for as long as the dialog stays open; the exit
// closes the dialogs still open (every file dialog of the client, since
// they are this one), which answers their calls as cancelled.
class DialogComponent final : public Component {
 public:
  DialogComponent(std::shared_ptr<platform::FileDialog> dialog, bool headless)
      : dialog_(std::move(dialog)), headless_(headless) {}
  std::string_view name() const override { return "dialog"; }
  void on_run_event(App& app, RunEvent event) override;
  void register_commands(App& app, CommandTable& table) override;

 private:
  std::shared_ptr<platform::FileDialog> dialog_;
  bool headless_;
};

}  // namespace qm::host
