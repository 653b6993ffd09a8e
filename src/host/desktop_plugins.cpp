#include "host/desktop_plugins.h"

#include <spdlog/spdlog.h>

#include "base/message_keys.h"
#include "host/args.h"

namespace qm::host {

void AutostartComponent::register_commands(App&, CommandTable& table) {
  std::shared_ptr<platform::Autostart> autostart = autostart_;
  table.add_blocking("plugin:autostart|is_enabled", [autostart](Invoke&) -> Result<OutgoingJson> {
    ASSIGN_OR_RETURN(bool enabled, autostart->is_enabled());
    return OutgoingJson(Json(enabled));
  });
  table.add_blocking("plugin:autostart|enable", [autostart](Invoke&) -> Result<OutgoingJson> {
    if (Status done = autostart->enable(); !done) {
      spdlog::warn("start at login not switched on: {}", done.error().describe());
      return fail(done.error());
    }
    return OutgoingJson(Json(nullptr));
  });
  table.add_blocking("plugin:autostart|disable", [autostart](Invoke&) -> Result<OutgoingJson> {
    if (Status done = autostart->disable(); !done) {
      spdlog::warn("start at login not switched off: {}", done.error().describe());
      return fail(done.error());
    }
    return OutgoingJson(Json(nullptr));
  });
}

void NotificationComponent::register_commands(App&, CommandTable& table) {
  std::shared_ptr<platform::Notifier> notifier = notifier_;
  table.add_blocking("plugin:notification|is_permission_granted", [notifier](Invoke&) -> Result<OutgoingJson> {
    return OutgoingJson(Json(static_cast<bool>(notifier->available())));
  });
  table.add_blocking("plugin:notification|request_permission", [notifier](Invoke&) -> Result<OutgoingJson> {
    Status available = notifier->available();
    if (!available) spdlog::info("desktop notifications unavailable: {}", available.error().describe());
    return OutgoingJson(Json(available ? "granted" : "denied"));
  });
}

void DialogComponent::register_commands(App&, CommandTable& table) {
  std::shared_ptr<platform::FileDialog> dialog = dialog_;
  bool headless = headless_;
  table.add_blocking("plugin:dialog|open", [dialog, headless](Invoke& call) -> Result<OutgoingJson> {
    auto options = call.args.find("options");
    const Json& given = options != call.args.end() && options->is_object() ? *options : call.args;
    auto directory = given.find("directory");
    if (directory == given.end() || !directory->is_boolean() || !directory->get<bool>()) {
      return fail(keys::kDialogUnavailable, "only folder picks are served");
    }
    if (headless) return fail(keys::kDialogUnavailable, "a headless run has no desktop to show a dialog on");
    platform::FolderPickRequest request;
    if (auto start = given.find("defaultPath"); start != given.end() && start->is_string()) {
      std::filesystem::path path = start->get<std::string>();
      if (path.is_absolute()) request.start = path;
    }
    if (auto title = given.find("title"); title != given.end() && title->is_string() && title->get<std::string>().size() <= 200) {
      request.title = title->get<std::string>();
    }
    platform::FilePick pick = platform::wait_for_pick<platform::FilePick>(
        [&](platform::FilePickCallback done) { dialog->pick_folder(request, std::move(done)); },
        fail("the folder dialog closed without answering"));
    if (!pick) return fail(keys::kDialogUnavailable, pick.error().text());
    if (!*pick) return OutgoingJson(Json(nullptr));
    return OutgoingJson(Json((*pick)->string()));
  });
}

}  // namespace qm::host
