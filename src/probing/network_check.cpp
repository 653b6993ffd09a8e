/*
 * Copies the published connection state, runs slow probes side by side, then reads the state again
 * and answers only if the compared fields have not moved. network_check starts the branches:
 * direct traces, the repair part, name look-ups and, when connected with a proxy port, the same
 * traces through that port. The branches leave their results in one shared heap record, which is
 * read only once all of them have ended. judge_repair turns the findings of network_check_blocking
 * into words without any I/O. A failed probe becomes a field of the answer, while a busy or
 * changed connection fails the call.
 */
#include "probing/network_check.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <vector>

#include "base/message_keys.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "host/fan_out.h"
#include "net/http_client.h"
#include "net/local_proxy_url.h"
#include "platform/tcp.h"
#include "probing/exit_ip.h"

namespace qm::probing {

namespace {

using Clock = std::chrono::steady_clock;

// Any other state counts as a transition and is refused as busy, so a new lasting state has to be
// listed here.
bool is_settled(ConnectionState state) {
  return state == ConnectionState::kIdle || state == ConnectionState::kConnected || state == ConnectionState::kFailed;
}

}  // namespace

bool NetworkCheckSnapshot::same_as(const NetworkCheckSnapshot& other) const {
  return mode == other.mode && controller == other.controller && proxy_port == other.proxy_port &&
         tun_ipv6 == other.tun_ipv6 && state == other.state && proxy_backup_present == other.proxy_backup_present;
}

Result<NetworkCheckSnapshot> read_connection_state_nowait(const PublishedConnection& connection) {
  std::shared_ptr<const ConnectionView> view = connection.read();
  const ConnectionView& record = *view;
  if (record.poisoned || !is_settled(record.phase)) return fail(keys::kConnectionStateBusy);
  NetworkCheckSnapshot snapshot;
  snapshot.mode = record.mode;
  snapshot.controller = record.controller;
  snapshot.proxy_port = record.proxy_port;
  snapshot.tun_ipv6 = record.tun_ipv6;
  snapshot.state = record.phase;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as a backup. The call
  // must stand left of !ec because it sets ec; a status that cannot be read counts as no backup.
  snapshot.proxy_backup_present =
      record.proxy_backup_held ||
      (record.proxy_backup_path && std::filesystem::symlink_status(*record.proxy_backup_path, ec).type() !=
                                       std::filesystem::file_type::not_found && !ec);
  snapshot.internet_settings = record.internet_settings;
  return snapshot;
}

TraceIpResult fetch_trace_ip(const std::string& url, std::optional<std::uint16_t> proxy_port,
                             const std::string& ca_file, std::stop_token stop) {
  http::Client client;
  // Declared after client, so destroyed first: its destructor waits for a callback running on
  // another thread, which keeps abort from reaching a destroyed client.
  std::stop_callback abort_on_exit(stop, [&client] { client.abort(); });
  http::Request request;
  request.url = url;
  if (proxy_port) request.proxy = local_proxy_url(*proxy_port);
  request.ca_file = ca_file;
  request.timeout = kTraceTimeout;
  request.body_limit = kNetworkInfoBodyLimit;
  auto answer = client.perform(request);
  // A redirect such as 302 falls outside 200 to 299 and fails here, and an over-limit body is not
  // parsed at all.
  if (!answer || answer->status < 200 || answer->status > 299 || answer->body_over_limit) return {};
  Result<ExitIpReport> report = parse_exit_ip(lossy_utf8(answer->body), false);
  if (!report) return {};
  return {true, report->ip};
}

bool check_dns_resolution(platform::HostLookupPool& lookups, const std::array<std::string, 3>& names) {
  std::vector<std::future<bool>> pending;
  for (const std::string& name : names) pending.push_back(lookups.lookup(name));
  const auto deadline = Clock::now() + kDnsCheckTimeout;
  for (;;) {
    bool waiting = false;
    for (auto& answer : pending) {
      if (!answer.valid()) continue;
      if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        waiting = true;
        continue;
      }
      // get() empties the future, so a name that answered false is passed over by valid() on later
      // passes; waiting on it again would be undefined.
      if (answer.get()) return true;
    }
    // The deadline is tested after a full pass, so an answer that came during the last sleep still
    // counts.
    if (!waiting || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kDnsCheckStep);
  }
}

Result<bool> read_system_proxy_status(platform::InternetSettings* settings, std::uint16_t port) {
  if (!settings) return fail(keys::kSystemProxyUnavailable);
  ASSIGN_OR_RETURN(std::unique_ptr<platform::InternetSettingsKey> key, settings->open(platform::KeyAccess::kRead));
  auto number = [&](std::string_view name) -> std::optional<std::uint32_t> {
    Result<std::optional<platform::RawValue>> raw = key->read(name);
    if (!raw || !*raw) return std::nullopt;
    return platform::read_number(**raw);
  };
  // An absent value becomes the empty string: as the server it cannot match, as the automatic
  // configuration address it means none is set.
  auto text = [&](std::string_view name) -> std::string {
    Result<std::optional<platform::RawValue>> raw = key->read(name);
    if (!raw || !*raw) return {};
    return platform::read_text(**raw).value_or("");
  };
  return number(platform::kProxyEnable) == 1u && text(platform::kProxyServer) == "127.0.0.1:" + std::to_string(port) &&
         text(platform::kAutoConfigUrl).empty();
}

Json NetworkCheckRepair::to_json() const {
  return {{"connection", connection},
          {"systemProxy", system_proxy},
          {"systemProxyError", system_proxy_error ? Json(*system_proxy_error) : Json()}};
}

NetworkCheckRepair judge_repair(ConnectionState state, bool system_mode, bool port_ok, const ProxyStatus& status,
                                bool proxy_backup_present) {
  NetworkCheckRepair repair;
  if (state == ConnectionState::kFailed) {
    repair.connection = "problem";
  } else if (state == ConnectionState::kConnected) {
    repair.connection = port_ok ? "ok" : "problem";
  } else {
    repair.connection = "off";
  }
  if (state == ConnectionState::kConnected && system_mode) {
    if (const bool* ours = std::get_if<bool>(&status)) {
      repair.system_proxy = *ours ? "ok" : "problem";
    } else {
      // Also reached when the status was not read; the error then stays unset.
      repair.system_proxy = "unknown";
      if (const std::string* error = std::get_if<std::string>(&status)) repair.system_proxy_error = *error;
    }
  } else {
    // Idle with a backup gives "problem", idle without one "off"; connected outside system mode
    // gives "off" even with a backup.
    repair.system_proxy = state != ConnectionState::kConnected && proxy_backup_present ? "problem" : "off";
  }
  return repair;
}

NetworkCheckRepair network_check_blocking(const NetworkCheckSnapshot& snapshot) {
  bool connected = snapshot.state == ConnectionState::kConnected;
  bool system_mode = snapshot.mode == ConnectionMode::kSystem;
  bool port_ok = false;
  ProxyStatus status;
  if (connected) {
    Result<bool> accepted = platform::tcp_accepts({"127.0.0.1", snapshot.proxy_port}, kProxyPortCheck);
    port_ok = accepted && *accepted;
    if (system_mode) {
      Result<bool> ours = read_system_proxy_status(snapshot.internet_settings.get(), snapshot.proxy_port);
      status = ours ? ProxyStatus(*ours) : ProxyStatus(ours.error().text());
    }
  }
  return judge_repair(snapshot.state, system_mode, port_ok, status, snapshot.proxy_backup_present);
}

Result<Json> network_check(const PublishedConnection& connection, const Endpoints& endpoints, platform::HostLookupPool& lookups,
                           boost::asio::thread_pool& pool, std::stop_token stop) {
  ASSIGN_OR_RETURN(NetworkCheckSnapshot first, read_connection_state_nowait(connection));
  const bool connected = first.state == ConnectionState::kConnected;
  // Connected with port 0 adds no proxied branches, so those results keep their failed defaults
  // and "proxy" reads "fail", not "off".
  const bool through_proxy = connected && first.proxy_port != 0;
  std::optional<std::uint16_t> proxy;
  if (through_proxy) proxy = first.proxy_port;

  // The branches are independent and each ends within its own limit; they
  // share only this record (each writes its own member), so a branch past
  // the backstop below cannot touch this frame. A branch that did not end
  // reads as failed.
  struct Found {
    TraceIpResult direct, direct_v6, proxied, proxied_v6;
    NetworkCheckRepair repair;
    bool dns_ok = false;
  };
  auto found = std::make_shared<Found>();
  // The member pointers choose the result to fill and the address to ask. Captures are by value,
  // with the record held by shared_ptr, so a branch can outlast this call.
  auto fetch = [found, endpoints](TraceIpResult Found::*slot, const std::string Endpoints::*url,
                                  std::optional<std::uint16_t> via) -> host::Branch {
    return [found, endpoints, slot, url, via](std::stop_token branch_stop) {
      (*found).*slot = fetch_trace_ip(endpoints.*url, via, endpoints.ca_file, branch_stop);
    };
  };
  std::vector<host::Branch> branches = {
      fetch(&Found::direct, &Endpoints::trace_url, std::nullopt),
      fetch(&Found::direct_v6, &Endpoints::trace_ipv6_url, std::nullopt),
      [found, first](std::stop_token) { found->repair = network_check_blocking(first); },
      [found, &lookups, names = endpoints.dns_check_names](std::stop_token) {
        found->dns_ok = check_dns_resolution(lookups, names);
      },
  };
  if (through_proxy) {
    branches.push_back(fetch(&Found::proxied, &Endpoints::trace_url, proxy));
    branches.push_back(fetch(&Found::proxied_v6, &Endpoints::trace_ipv6_url, proxy));
  }
  std::vector<bool> ended = host::run_branches(pool, std::move(branches), kNetworkCheckBackstop, stop);
  // One unfinished branch fails the whole call, and the record is left unread because that branch
  // may still be writing to it.
  if (std::find(ended.begin(), ended.end(), false) != ended.end()) {
    return fail(keys::kCommandFailed, "network check: a branch did not end in time");
  }
  TraceIpResult direct = found->direct, direct_v6 = found->direct_v6, proxied = found->proxied,
                proxied_v6 = found->proxied_v6;
  NetworkCheckRepair repair = found->repair;
  bool dns_ok = found->dns_ok;

  // An unsettled state here gives the busy error; a settled but different one, say port 2080 now
  // 2081, gives the recheck error. The findings are dropped either way.
  ASSIGN_OR_RETURN(NetworkCheckSnapshot second, read_connection_state_nowait(connection));
  if (!first.same_as(second)) return fail(keys::kNetworkChangedRecheckExit);

  auto v6_only = [](const TraceIpResult& r) { return r.ok && r.ip.find(':') != std::string::npos ? r.ip : ""; };
  // While connected, exitIp comes from the proxied trace alone: if that failed it is empty, not
  // the direct address. directIp is withheld in tun mode, connected or not, while localOk still
  // tells whether the direct trace worked.
  return Json{{"repair", repair.to_json()},
              {"localOk", direct.ok},
              {"proxy", connected ? (proxied.ok ? "ok" : "fail") : "off"},
              {"dnsOk", dns_ok},
              {"exitIp", connected ? proxied.ip : direct.ip},
              {"directIp", first.mode == ConnectionMode::kTun ? "" : direct.ip},
              {"ipv6Ip", v6_only(direct_v6)},
              {"proxyIpv6Ip", v6_only(proxied_v6)},
              {"connected", connected},
              {"mode", std::string(contract_name(first.mode))},
              {"tunIpv6", first.tun_ipv6}};
}

}  // namespace qm::probing
