/*
 * Connects page commands to the platform's login start, notifications and folder picker.
 * Registration copies the shared facility pointer into each handler, so a handler does not depend
 * on the component itself. Autostart and notification calls are registered as blocking, while the
 * dialog is a coroutine that waits for its answer without occupying a thread. At exit the dialog
 * component closes what is still open, which lets those coroutines finish.
 */
#include "host/desktop_plugins.h"

#include <spdlog/spdlog.h>

#include "base/await_answer.h"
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
    // The cast reduces the status to a plain yes or no; the reason for a no is logged only by
    // request_permission.
    return OutgoingJson(Json(static_cast<bool>(notifier->available())));
  });
  table.add_blocking("plugin:notification|request_permission", [notifier](Invoke&) -> Result<OutgoingJson> {
    // Being unavailable is an answer here, not an error: the call succeeds with "denied".
    Status available = notifier->available();
    if (!available) spdlog::info("desktop notifications unavailable: {}", available.error().describe());
    return OutgoingJson(Json(available ? "granted" : "denied"));
  });
}

void DialogComponent::on_run_event(App&, RunEvent event) {
  // The loop has ended: nobody can answer a dialog any more, and its call
  // would hold the runtime's drain.
  if (event == RunEvent::kExit) dialog_->close_all();
}

void DialogComponent::register_commands(App&, CommandTable& table) {
  std::shared_ptr<platform::FileDialog> dialog = dialog_;
  bool headless = headless_;
  table.add_async("plugin:dialog|open", [dialog, headless](Invoke& call) -> boost::asio::awaitable<Result<Json>> {
    auto options = call.args.find("options");
    // Accepts the options either nested under "options" or as the arguments themselves; an
    // "options" that is not an object is ignored.
    const Json& given = options != call.args.end() && options->is_object() ? *options : call.args;
    auto directory = given.find("directory");
    // A missing or non-boolean "directory" is refused like false, so a file pick never opens a
    // folder dialog by mistake.
    if (directory == given.end() || !directory->is_boolean() || !directory->get<bool>()) {
      co_return fail(keys::kDialogUnavailable, "only folder picks are served");
    }
    if (headless) co_return fail(keys::kDialogUnavailable, "a headless run has no desktop to show a dialog on");
    platform::FolderPickRequest request;
    if (auto start = given.find("defaultPath"); start != given.end() && start->is_string()) {
      std::filesystem::path path = start->get<std::string>();
      // A relative start path is dropped rather than refused, and the dialog opens without one.
      if (path.is_absolute()) request.start = path;
    }
    // The limit counts bytes, not characters; a longer title is left out, not cut.
    if (auto title = given.find("title"); title != given.end() && title->is_string() && title->get<std::string>().size() <= 200) {
      request.title = title->get<std::string>();
    }
    // Named: see host/command_table.h.
    auto ask = [&](Answerer<platform::FilePick> done) { dialog->pick_folder(request, done); };
    // The answer used when the dialog lets go of its callback without calling it; without one the
    // page's call would have no result.
    platform::FilePick dropped = fail("the folder dialog closed without answering");
    platform::FilePick pick = co_await await_answer<platform::FilePick>(ask, dropped);
    // Two levels: a failed pick is an error, while a successful pick that holds no folder means
    // the user cancelled and gives null.
    if (!pick) co_return fail(keys::kDialogUnavailable, pick.error().text());
    if (!*pick) co_return Json(nullptr);
    co_return Json((*pick)->string());
  });
}

}  // namespace qm::host
