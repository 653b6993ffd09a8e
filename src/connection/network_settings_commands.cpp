#include "connection/network_settings_commands.h"

#include <memory>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "base/app_identity.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "connection/tun_session.h"
#include "host/app.h"
#include "host/args.h"
#include "host/async_lock.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "settings/profile.h"

namespace qm {

boost::asio::awaitable<Result<OrderedJson>> load_network_settings(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  LockedConnectionRecord locked = co_await host::async_lock(*record, boost::asio::use_awaitable);
  if (locked.poisoned()) co_return fail(kPoisonedLockText);
  co_return network_settings_json(locked->network);
}

Result<SavedNetworkSettings> save_network_settings_body(PoisonMutex<ConnectionRecord>& core, NetworkSettings settings,
                                                        const std::filesystem::path& file,
                                                        const TunGuardRelease& release_guard,
                                                        std::optional<std::uint64_t> basis) {
  auto [state, locked] = core.try_lock();
  if (!locked) return fail(keys::kConnectionBusy);
  ConnectionRecord& record = **locked;
  // A connect, restart or switch under way started from these settings.
  if (record.operation.under_way()) return fail(keys::kConnectionBusy);
  if (record.state != ConnectionState::kIdle && record.state != ConnectionState::kFailed) {
    return fail(keys::kDisconnectToChangeNetwork);
  }
  // A form filled in on settings another page has replaced since would
  // put the old values back.
  RETURN_IF_ERROR(host::expect_revision(*record.revisions, host::StateDocument::kNetwork, basis));
  RETURN_IF_ERROR(check_proxy_port(settings));
  settings.tun.ipv6_chosen = true;
  // The guard goes first: if it cannot be released, nothing was written
  // and the kill switch stays on in both places.
  if (record.network.tun.kill_switch && !settings.tun.kill_switch) RETURN_IF_ERROR(release_guard(record));
  // A stored file the client could not use is kept before it is replaced;
  // when no copy can be made, nothing is written over it.
  Result<std::optional<std::filesystem::path>> kept = keep_unusable_network_settings(file);
  if (!kept) {
    return fail(Error{keys::kNetworkSettingsNotKept, kept.error().describe(),
                      {{"path", Json{{"literal", file.string()}}}}});
  }
  if (*kept) append_log(record, network_settings_kept_text(**kept));
  RETURN_IF_ERROR(atomic_write_file(file, network_settings_text(settings)));
  record.network = settings;
  std::uint64_t revision = record.revisions->advance(host::StateDocument::kNetwork);
  append_log(record,
             message_with_values(keys::kLogNetworkSettingsSaved,
                                 {{"address", std::string(listen_address(settings))}, {"port", settings.proxy_port}}));
  return SavedNetworkSettings{std::move(settings), revision};
}

Result<OrderedJson> save_network_settings(host::Invoke& call) {
  ASSIGN_OR_RETURN(Json argument, host::arg<Json>(call, "settings"));
  Result<NetworkSettings> settings = network_settings_from_json(argument);
  if (!settings) return fail(host::invalid_record_argument(call.cmd, "settings", settings.error().detail));
  ASSIGN_OR_RETURN(std::optional<std::uint64_t> basis, host::optional_arg<std::uint64_t>(call, "basis"));
  ASSIGN_OR_RETURN(std::shared_ptr<ConnectionRecordLock> record, host::state<ConnectionRecordLock>(call, "state"));
  std::filesystem::path file = platform::resolve_app_dirs(kAppIdentifier).data / kNetworkSettingsFile;
  ASSIGN_OR_RETURN(SavedNetworkSettings saved,
                   save_network_settings_body(*record, std::move(*settings), file, release_tun_guard, basis));
  if (call.app) host::announce_state(call.app->events(), host::StateDocument::kNetwork, saved.revision);
  return network_settings_json(saved.settings);
}

}  // namespace qm
