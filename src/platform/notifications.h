#pragma once

// Desktop notifications: a title and a body shown by the desktop's
// notification service. On Linux that is org.freedesktop.Notifications on
// the session bus.

#include <memory>
#include <string>

#include "base/result.h"

namespace qm::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notification to the desktop and waits for its answer (at
  // most a few seconds). Errors: the service's own message (a refusal), or
  // "no notification service on the session bus" / the bus's error when
  // there is no service or no bus. Never reports success without the
  // service's answer. Safe from any thread.
  virtual Status notify(const std::string& title, const std::string& body) = 0;
  // Whether a notification service answers now (its server information),
  // within the same few seconds; the errors are those of notify. What the
  // pages are told when they ask for the notification permission.
  virtual Status available() = 0;
};

// The session bus's notification service, under `app_name`. The bus is
// connected at the first notification, so a client without one starts.
std::unique_ptr<Notifier> make_desktop_notifier(std::string app_name);

}  // namespace qm::platform
