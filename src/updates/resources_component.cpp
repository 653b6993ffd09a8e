/*
 * Lets a window close a resource by its id: the entry in the offered updates is closed first, and
 * only if that succeeds is the download under the same window and id dropped.
 */
#include "updates/resources_component.h"

#include <cstdint>
#include <memory>
#include <string>

#include "base/message_keys.h"
#include "updates/app_install.h"
#include "updates/app_update.h"
#include "host/args.h"
#include "host/command_table.h"

namespace qm::desktop {

Result<Json> close_resource_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::uint64_t rid, host::arg<std::uint64_t>(call, "rid"));
  ASSIGN_OR_RETURN(std::shared_ptr<UpdateResources> updates, host::state<UpdateResources>(call, "resources"));
  ASSIGN_OR_RETURN(std::shared_ptr<ReleaseDownloads> downloads, host::state<ReleaseDownloads>(call, "downloads"));
  // The range is checked before the cast, which would otherwise turn 4294967297 into 1 and close
  // another resource of the window.
  if (rid > UINT32_MAX || !updates->close(call.window, static_cast<std::uint32_t>(rid))) {
    return fail(keys::kResourceUnknown, "no resource " + std::to_string(rid) + " in window " + call.window);
  }
  downloads->drop(call.window, static_cast<std::uint32_t>(rid));
  return Json(nullptr);
}

void ResourcesComponent::register_commands(host::App&, host::CommandTable& table) {
  // It takes the tables' locks, never for long, and may free a large
  // archive: off the event loop.
  table.add_blocking("plugin:resources|close", close_resource_command);
}

}  // namespace qm::desktop
