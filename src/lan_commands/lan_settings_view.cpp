/*
 * Turns the service configuration into the settings record, and that record to and from JSON.
 * Writing and reading share one field table, so a renamed or added member changes both directions
 * together.
 */
#include "lan_commands/lan_settings_view.h"

#include <limits>
#include <string>

#include "base/json_record.h"
#include "lan_commands/lan_frame.h"

namespace qm::lan {

namespace {

// Every field required; members the page adds are skipped.
const JsonRecord<LanSettingsView>& view_record() {
  // Built on the first call and then reused; the order of the fields matters, since the array form
  // goes by position.
  static const JsonRecord<LanSettingsView> record =
      JsonRecord<LanSettingsView>("LanSettingsView")
          .field("alias", &LanSettingsView::alias)
          .field("discoverable", &LanSettingsView::discoverable)
          .field("acceptIncoming", &LanSettingsView::accept_incoming)
          .field("autoAcceptTrusted", &LanSettingsView::auto_accept_trusted)
          .field("defaultSaveDir", &LanSettingsView::default_save_dir)
          .field("maxConcurrent", &LanSettingsView::max_concurrent)
          .array_form()
          .ignore_unknown();
  return record;
}

}  // namespace

LanSettingsView settings_view(const LanServiceConfig& config) {
  // Values are matched by position, so swapping two of the flags would still compile. The limit is
  // capped before narrowing: 4294967296 becomes 4294967295, where the cast alone would give 0.
  return LanSettingsView{config.alias,
                         config.discoverable,
                         config.accept_incoming,
                         config.auto_accept,
                         path_text(config.receive_dir),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(
                             config.max_concurrent, std::numeric_limits<std::uint32_t>::max()))};
}

Json settings_json(const LanSettingsView& view) { return Json(view_record().write(view)); }

Result<LanSettingsView> read_settings_view(const Json& value) {
  std::expected<LanSettingsView, std::string> view = view_record().read(value);
  if (!view) return fail(view.error());
  return *view;
}

}  // namespace qm::lan
