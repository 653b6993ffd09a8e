#include "connection/connection_steps.h"

#include "base/message_keys.h"
#include "connection/system_proxy.h"
#include "host/events.h"
#include "platform/file_read.h"
#include "settings/profile.h"

namespace qm {

Status apply_event(ConnectionRecord& record, ConnectionEvent event) {
  ASSIGN_OR_RETURN(record.state, transition_state(record.state, event));
  // Readers see each phase at once, also when the holder goes on under the
  // lock after the move.
  publish_view(record);
  return {};
}

OrderedJson startup_progress_payload(std::string_view stage, std::uint64_t elapsed_ms) {
  return OrderedJson{{"stage", stage}, {"elapsedMs", elapsed_ms}};
}

void emit_state(host::EventHub* events, const ConnectionRecord& record) {
  // Readers of the view see every state a page is told of, also where no
  // page is told.
  if (events) {
    emit_connection_state(*events, record);
  } else {
    publish_view(record);
  }
}

Result<std::string> read_profile_text(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kMaxProfileBytes, platform::FinalLink::kFollow);
  if (text) return std::move(*text);
  if (text.error().failure == platform::FileReadFailure::kTooLarge) return fail(keys::kConfigTooLarge, path.string());
  return fail(text.error().text, path.string());
}

Status check_system_proxy_store(const ConnectionRecord& record, ConnectionMode mode) {
  if (mode != ConnectionMode::kSystem) return {};
  const std::shared_ptr<platform::InternetSettings>& settings = record.deps.internet_settings;
  if (!settings) return fail(keys::kDesktopNeedsManualProxy, "no proxy settings store on this desktop");
  ASSIGN_OR_RETURN(auto key, settings->open(platform::KeyAccess::kReadWrite));
  return {};
}

PendingEgressCheck start_egress_check(ConnectionRecord& record) {
  return start_core_egress(record, record.network.proxy_port, egress_targets(record.deps.endpoints));
}

}  // namespace qm
