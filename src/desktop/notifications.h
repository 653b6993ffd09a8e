#pragma once

// Desktop notifications asked for by the front end: the lengths are checked
// here, the showing is the desktop's (platform/notifications.h).

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/notifications.h"

namespace qm::desktop {

inline constexpr std::size_t kMaxNotificationTitleChars = 80;
inline constexpr std::size_t kMaxNotificationBodyChars = 300;

// A title of at most 80 characters (may be empty) and a body of at most 300
// with something besides Unicode white space; characters are code points.
// Errors: "native.notificationLengthInvalid".
Status check_notification(const std::string& title, const std::string& body);

// Checks, then shows the title and body unchanged. Errors: the check's, or
// the notifier's text (a refusal, no service).
Status send_desktop_notification(platform::Notifier& notifier, const std::string& title, const std::string& body);

}  // namespace qm::desktop
