#pragma once

// "plugin:resources|close" {rid}: a page lets go of a resource it was
// handed by id. The only resources pages hold are the offered updates of
// the release check (UpdateResources, managed state); closing one also
// frees its downloaded archive (ReleaseDownloads), which can be hundreds of
// MiB, so an abandoned installation leaves nothing in memory.
//
// Errors: "native.resourceUnknown" for an id the calling window does not
// hold (never handed out, already closed, or another window's).

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "host/app.h"
#include "host/invoke.h"

namespace qm::desktop {

Result<Json> close_resource_command(host::Invoke& call);

// The framework component "resources".
class ResourcesComponent final : public host::Component {
 public:
  std::string_view name() const override { return "resources"; }
  void register_commands(host::App& app, host::CommandTable& table) override;
};

}  // namespace qm::desktop
