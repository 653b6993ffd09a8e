#include "connection/connection_steps.h"

#include "base/message_keys.h"
#include "connection/system_proxy.h"
#include "host/events.h"
#include "platform/file_read.h"
#include "settings/profile.h"

namespace qm {

Status apply_event(ConnectionRecord& core, ConnectionEvent event) {
  ASSIGN_OR_RETURN(core.state, transition_state(core.state, event));
  // Readers see each phase at once, also when the holder goes on under the
  // lock after the move.
  publish_view(core);
  return {};
}

OrderedJson startup_progress_payload(std::string_view stage, std::uint64_t elapsed_ms) {
  return OrderedJson{{"stage", stage}, {"elapsedMs", elapsed_ms}};
}

void emit_state(host::EventHub* events, const ConnectionRecord& core) {
  // Readers of the view see every state a page is told of, also where no
  // page is told.
  if (events) {
    emit_connection_state(*events, core);
  } else {
    publish_view(core);
  }
}

Result<std::string> read_profile_text(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxProfileBytes, platform::FinalLink::kFollow);
  if (text) return std::move(*text);
  if (text.error().failure == platform::FileReadFailure::kTooLarge) return fail(keys::kConfigTooLarge, path.string());
  return fail(text.error().text, path.string());
}

Status check_system_proxy_store(const ConnectionRecord& core, ConnectionMode mode) {
  if (mode != ConnectionMode::kSystem) return {};
  const std::shared_ptr<platform::InternetSettings>& settings = core.deps.internet_settings;
  if (!settings) return fail(keys::kDesktopNeedsManualProxy, "no proxy settings store on this desktop");
  ASSIGN_OR_RETURN(auto key, settings->open(platform::KeyAccess::kReadWrite));
  return {};
}

PendingEgressCheck start_egress_check(ConnectionRecord& core) {
  return start_core_egress(core, core.network.proxy_port, egress_targets(core.deps.endpoints));
}

}  // namespace qm
