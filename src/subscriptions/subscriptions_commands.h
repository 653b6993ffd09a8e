#pragma once

// The subscriptions area's commands, each registered with the windows that
// may call it (the main window: the subscription and rule pages). The
// bodies live beside the services they drive; only convert_subscription
// and validate_subscription, which hand the text to a sidecar
// (sidecar/conversion.h), are here.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "host/command_table.h"
#include "host/invoke.h"
#include "subscriptions/subscription_fetch.h"

namespace qm {

void register_subscriptions_commands(host::CommandTable& table);

// fetch_subscription and fetch_subscription_details {url}
// (subscription_fetch.h): fetch_subscription answers the text;
// fetch_subscription_details answers {"raw": text, "userinfo": text|null}.
//
// fetch_subscription is what the user asked for (adding or refreshing a
// subscription): it runs on the runtime's fetch pool, so it never queues
// behind the background downloads of the shared network pool (providers,
// rule sources, details). fetch_subscription_details runs on the network
// pool.
boost::asio::awaitable<Result<Json>> fetch_subscription(host::Invoke& call);
Result<Json> fetch_subscription_details(host::Invoke& call);

// The download options of a command: the extra CA file of the managed
// Endpoints record, when there is one.
DownloadOptions download_options_for(const host::Invoke& call);

// fetch_provider (network pool, provider_cache.h): url, headers, maxAge,
// force, format?, behavior?, sizeLimit?.
Result<Json> fetch_provider(host::Invoke& call);

// Blocking pool (subscriptions_store.h): the subscriptions document.
// save_subscriptions {data, basis?, setAside?: the records the page drops
// because it cannot use them} -> {"revision", "setAside"?: {"count", "file":
// the kept copy's path}} and activate_subscription {id, basis?} ->
// {"revision"}, announced as "state://subscriptions"; load_subscriptions ->
// {"revision", "data", "active", "storedAt", "activeError"?}. Managed state:
// SettingsStore ("store") and host::StateRevisions ("revisions").
Result<Json> save_subscriptions(host::Invoke& call);
Result<Json> activate_subscription(host::Invoke& call);
Result<Json> load_subscriptions(host::Invoke& call);

// import_custom_rules (async, custom_rules.h) {url: string|null, viaProxy:
// bool}: the imported record, null when the dialog was closed without a
// choice, or an error text ("native.connectionBusy" when the connection's
// record is poisoned, "customRules.proxyRequired" for viaProxy with a URL
// while not connected, and the import's errors). Managed state:
// PublishedConnection ("connection") and platform::FileDialog ("dialog").
boost::asio::awaitable<Result<OrderedJson>> import_custom_rules(host::Invoke& call);

// convert_subscription {raw} (blocking): a string holding
// {"outbounds":[...]}.
Result<Json> convert_subscription(host::Invoke& call);
// validate_subscription {config} (blocking): null when the core accepts it;
// a refusal is also appended to the recent log (LogBuffer), when there is
// one, as its message text.
Result<Json> validate_subscription(host::Invoke& call);
// The same with the check given: the command's is the core beside the
// client (validate_subscription_blocking); tests give the built stand-in.
using ConfigCheck = std::function<Status(std::string_view config)>;
Result<Json> validate_subscription_with(host::Invoke& call, const ConfigCheck& check);

}  // namespace qm
