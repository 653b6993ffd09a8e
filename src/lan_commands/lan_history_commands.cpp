// lan_send_text, lan_get_conversation, lan_get_history, lan_clear_history
// and lan_delete_file.

#include <spdlog/spdlog.h>

#include "host/args.h"
#include "lan_commands/history_file.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_frame.h"

namespace qm::lan {

namespace {

constexpr std::int64_t kHistoryLimit = 200;

// Checked before anything is sent; the record of the delivered message.
boost::asio::awaitable<Result<Json>> lan_send_text(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::string fingerprint, lan_arg<std::string>(call, "fingerprint"));
  CO_ASSIGN_OR_RETURN(std::string text, lan_arg<std::string>(call, "text"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  LanResult<HistoryRecord> sent = co_await service->send_text(fingerprint, text);
  CO_ASSIGN_OR_RETURN(HistoryRecord record, lan_value(call, std::move(sent)));
  co_return lan_json(record);
}

// One page of the entries with one device, oldest first: the newest 500
// (at most 1 MiB of text), or with `beforeId` (and `beforeFinishedAt`, the
// oldest shown entry's) the page before it. A store failure shows an empty
// page.
Result<Json> lan_get_conversation(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string fingerprint, lan_arg<std::string>(call, "fingerprint"));
  ASSIGN_OR_RETURN(std::optional<std::string> before_id, host::optional_arg<std::string>(call, "beforeId"));
  ASSIGN_OR_RETURN(std::optional<std::int64_t> before_finished,
                   host::optional_arg<std::int64_t>(call, "beforeFinishedAt"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  std::optional<LanStorage::ConversationCursor> before;
  if (before_id) before = LanStorage::ConversationCursor{before_finished, *before_id};
  return lan_json_list(service->conversation(fingerprint, before));
}

Result<Json> lan_get_history(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  ASSIGN_OR_RETURN(std::vector<HistoryRecord> rows, lan_value(call, service->store()->history(kHistoryLimit)));
  return lan_json_list(rows);
}

// Rows only: received files stay where they are.
Result<Json> lan_clear_history(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  RETURN_IF_ERROR(lan_status(call, service->clear_history()));
  return Json(nullptr);
}

// With a path, the file goes first (only the entry's own file inside the
// receive directory); its rows go only once the file is gone.
Result<Json> lan_delete_file(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string id, lan_arg<std::string>(call, "id"));
  ASSIGN_OR_RETURN(std::optional<std::string> path, host::optional_arg<std::string>(call, "path"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  if (path) {
    Result<Removal> removed = remove_history_file(*service->store(), id, *path, service->receive_directory());
    if (!removed) {
      spdlog::warn("[lan] {}: {}", call.cmd, removed.error().describe());
      return std::unexpected(removed.error());
    }
  }
  RETURN_IF_ERROR(lan_status(call, service->delete_history_entry(id)));
  return Json(nullptr);
}

}  // namespace

// The history is the store's (and a deleted entry's file the disk's).
void register_lan_history_commands(host::CommandTable& table) {
  add_lan_command(table, "lan_send_text", host::kMainOnly, lan_send_text);
  add_lan_blocking(table, "lan_get_conversation", host::kMainOnly, lan_get_conversation);
  add_lan_blocking(table, "lan_get_history", host::kMainOnly, lan_get_history);
  add_lan_blocking(table, "lan_clear_history", host::kMainOnly, lan_clear_history);
  add_lan_blocking(table, "lan_delete_file", host::kMainOnly, lan_delete_file);
}

}  // namespace qm::lan
