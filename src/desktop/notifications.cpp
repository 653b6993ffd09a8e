/*
 * Checks a title and body, then hands both to the notifier. The command first reads its two
 * arguments and the notifier from the call, and a failure at any step returns at once, before
 * anything is shown.
 */
#include "desktop/notifications.h"

#include "base/message_keys.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/desktop_commands.h"
#include "host/args.h"

namespace qm::desktop {

Status check_notification(const std::string& title, const std::string& body) {
  // Code points are counted, so 80 four-byte characters fit although they take 320 bytes.
  if (utf8_length(title) > kMaxNotificationTitleChars || utf8_length(body) > kMaxNotificationBodyChars ||
      trim_unicode_white_space(body).empty()) {
    return fail(keys::kNotificationLengthInvalid);
  }
  return {};
}

Status send_desktop_notification(platform::Notifier& notifier, const std::string& title, const std::string& body) {
  RETURN_IF_ERROR(check_notification(title, body));
  return notifier.notify(title, body);
}

Result<Json> send_desktop_notification_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string title, host::arg<std::string>(call, "title"));
  ASSIGN_OR_RETURN(std::string body, host::arg<std::string>(call, "body"));
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Notifier> notifier, host::state<platform::Notifier>(call, "notifier"));
  RETURN_IF_ERROR(send_desktop_notification(*notifier, title, body));
  return Json(nullptr);
}

}  // namespace qm::desktop
