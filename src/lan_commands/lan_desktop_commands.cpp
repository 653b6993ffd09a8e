// lan_pick_save_directory, lan_pick_files, lan_clipboard_files,
// lan_copy_file_to_clipboard, lan_reveal_path and lan_open_path. The last
// three act only on files that the transfer history recorded.

#include <spdlog/spdlog.h>

#include "base/await_answer.h"
#include "base/message_keys.h"
#include "host/args.h"
#include "host/runtime.h"
#include "lan_commands/history_file.h"
#include "lan_commands/lan_commands.h"
#include "lan_commands/lan_frame.h"
#include "lan_commands/lan_transfer.h"
#include "platform/clipboard.h"
#include "platform/file_dialog.h"
#include "platform/opener.h"

namespace qm::lan {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kDirectoryFailed = keys::kLanSaveDirectoryFailed;

Json path_list(const std::vector<fs::path>& paths) {
  Json list = Json::array();
  for (const fs::path& path : paths) list.push_back(path_text(path));
  return list;
}

// A folder dialog starting in the receive directory; the chosen folder must
// pass the receive directory's checks and becomes it (in the service and in
// the configuration). Dismissed: null. The dialog is waited for without a
// thread; the check, which writes a file, runs on the blocking pool.
asio::awaitable<Result<Json>> lan_pick_save_directory(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanTransferState> state, lan_state_of(call));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, co_await await_lan_service(call));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<platform::FileDialog> dialog, host::state<platform::FileDialog>(call, "app"));
  platform::FolderPickRequest request{service->receive_directory(), {}};
  // Named: see host/command_table.h.
  auto ask = [&](Answerer<platform::FilePick> done) { dialog->pick_folder(request, done); };
  platform::FilePick dropped = fail("the folder dialog closed without answering");
  platform::FilePick pick = co_await await_answer<platform::FilePick>(ask, dropped);
  if (!pick) {
    spdlog::warn("[lan] {}: {}", call.cmd, pick.error().text());
    co_return fail(kDirectoryFailed, pick.error().text());
  }
  if (!*pick) co_return Json(nullptr);
  auto take = [&] { return service->set_receive_directory((*pick)->string()); };
  LanResult<fs::path> chosen = co_await call.runtime->run_blocking(take);
  if (!chosen) {
    spdlog::warn("[lan] {}: {}", call.cmd, chosen.error().display());
    co_return fail(kDirectoryFailed, chosen.error().display());
  }
  state->update_config([&](LanServiceConfig& config) { config.receive_dir = *chosen; });
  co_return path_text(*chosen);
}

// Several files, no filter; dismissed: an empty list.
asio::awaitable<Result<Json>> lan_pick_files(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<platform::FileDialog> dialog, host::state<platform::FileDialog>(call, "app"));
  auto ask = [&](Answerer<platform::FilesPick> done) { dialog->pick_files({}, done); };
  platform::FilesPick dropped = fail("the file dialog closed without answering");
  platform::FilesPick picked = co_await await_answer<platform::FilesPick>(ask, dropped);
  if (!picked) {
    spdlog::warn("[lan] {}: {}", call.cmd, picked.error().text());
    co_return fail(keys::kLanError, picked.error().text());
  }
  co_return path_list(*picked);
}

// The files the user copied; anything else on the clipboard lists nothing.
Result<Json> lan_clipboard_files(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Clipboard> clipboard, host::state<platform::Clipboard>(call, "clipboard"));
  ASSIGN_OR_RETURN(std::vector<fs::path> files, clipboard->read_files());
  return path_list(files);
}

// Where a history file is, as handed to the desktop: its folder resolved
// (a linked folder such as a Downloads link is fine) and the file itself
// never followed. A link put in the file's place (it could name anything
// outside the folder) is refused like a file that is not ours.
enum class FileState { kRegular, kGone, kRefused };
struct HistoryTarget {
  FileState state = FileState::kRefused;
  fs::path folder;  // canonical; empty when it is gone too
  fs::path file;    // folder / name
};
HistoryTarget history_target(const fs::path& recorded) {
  HistoryTarget target;
  std::error_code ec;
  fs::path folder = fs::canonical(recorded.parent_path(), ec);
  if (ec || !fs::is_directory(folder, ec)) {
    target.state = FileState::kGone;
    return target;
  }
  target.folder = folder;
  target.file = folder / recorded.filename();
  fs::file_status status = fs::symlink_status(target.file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return target;
  if (status.type() == fs::file_type::not_found) {
    target.state = FileState::kGone;
  } else if (status.type() == fs::file_type::regular) {
    target.state = FileState::kRegular;
  }
  return target;
}

// The file itself on the clipboard (never what a link in its place names).
Result<Json> lan_copy_file_to_clipboard(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string path, lan_arg<std::string>(call, "path"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Clipboard> clipboard, host::state<platform::Clipboard>(call, "clipboard"));
  ASSIGN_OR_RETURN(fs::path file, resolve_history_file(*service->store(), path));
  HistoryTarget target = history_target(file);
  if (target.state != FileState::kRegular) return fail(keys::kLanFileUnavailable, "not a regular file");
  RETURN_IF_ERROR(clipboard->write_file(target.file));
  return Json(nullptr);
}

// The file selected in its folder; a file that is gone shows its folder.
Result<Json> lan_reveal_path(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string path, lan_arg<std::string>(call, "path"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Opener> opener, host::state<platform::Opener>(call, "app"));
  ASSIGN_OR_RETURN(fs::path file, resolve_history_file(*service->store(), path));
  HistoryTarget target = history_target(file);
  if (target.state == FileState::kRegular) {
    RETURN_IF_ERROR(opener->reveal_file(target.file));
    return Json(nullptr);
  }
  if (target.state == FileState::kGone && !target.folder.empty()) {
    RETURN_IF_ERROR(opener->open_path(target.folder));
    return Json(nullptr);
  }
  if (target.state == FileState::kRefused) return fail(keys::kLanFileUnavailable, "not a regular file");
  return fail(keys::kLanFileUnavailable, "neither the file nor its folder exists");
}

// The file in the user's default program for it.
Result<Json> lan_open_path(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string path, lan_arg<std::string>(call, "path"));
  ASSIGN_OR_RETURN(std::shared_ptr<LanService> service, lan_service_of(call));
  ASSIGN_OR_RETURN(std::shared_ptr<platform::Opener> opener, host::state<platform::Opener>(call, "app"));
  ASSIGN_OR_RETURN(fs::path file, resolve_history_file(*service->store(), path));
  HistoryTarget target = history_target(file);
  if (target.state != FileState::kRegular) return fail(keys::kLanFileUnavailable, "not a regular file");
  RETURN_IF_ERROR(opener->open_path(target.file));
  return Json(nullptr);
}

}  // namespace

// The pickers wait for the user; the clipboard and the opener run the
// desktop's programs on files the store knows.
void register_lan_desktop_commands(host::CommandTable& table) {
  add_lan_command(table, "lan_pick_save_directory", host::kMainOnly, lan_pick_save_directory);
  add_lan_command(table, "lan_pick_files", host::kMainOnly, lan_pick_files);
  add_lan_blocking(table, "lan_clipboard_files", host::kMainOnly, lan_clipboard_files);
  add_lan_blocking(table, "lan_copy_file_to_clipboard", host::kMainOnly, lan_copy_file_to_clipboard);
  add_lan_blocking(table, "lan_reveal_path", host::kMainOnly, lan_reveal_path);
  add_lan_blocking(table, "lan_open_path", host::kMainOnly, lan_open_path);
}

}  // namespace qm::lan
