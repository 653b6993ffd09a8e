/*
 * Looks for signs of another proxy: the system proxy setting and the addresses of tunnel
 * interfaces. start_proxy_conflict_scan sets one deadline and starts both checks as tasks, each
 * handing its items over through a promise. PendingConflictScan::result collects the two lists and
 * joins them into one text. Failures along the way are turned into empty lists, so a broken check
 * does not stop a connection.
 */
#include "connection/proxy_conflict.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/thread_name.h"

namespace qm {

namespace {

using Items = std::vector<std::string>;

// Runs `check` as a task of `tasks`. The scan waits on the future with a
// deadline and never on the task itself.
std::future<Items> start_check(TaskGroup& tasks, std::function<Items()> check) {
  // Shared because the task fulfils the promise when it runs and the branch below does when it
  // could not start.
  auto promise = std::make_shared<std::promise<Items>>();
  std::future<Items> result = promise->get_future();
  Result<std::stop_source> started = tasks.start([promise, check = std::move(check)](std::stop_token) {
    platform::name_this_thread("qm-port-check");
    Items items;
    try {
      items = check();
    } catch (const std::exception& e) {
      spdlog::warn("proxy-conflict check failed: {}", e.what());
    } catch (...) {
      spdlog::warn("proxy-conflict check failed");
    }
    // Reached after an exception too. A promise dropped without a value would make get() throw in
    // the scan.
    promise->set_value(std::move(items));
  });
  if (!started) {
    spdlog::warn("proxy-conflict check not started: {}", started.error().text());
    promise->set_value({});
  }
  return result;
}

Items collect(std::future<Items>& pending, std::chrono::steady_clock::time_point deadline, const char* what) {
  // Giving up leaves the task running. A future that comes from a promise does not block when
  // destroyed, unlike one from std::async.
  if (pending.wait_until(deadline) != std::future_status::ready) {
    spdlog::warn("proxy-conflict check of the {} did not answer in time", what);
    return {};
  }
  return pending.get();
}

}  // namespace

bool is_proxy_tunnel_address(std::string_view address) {
  in_addr parsed{};
  std::string text(address);
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  auto bytes = reinterpret_cast<const unsigned char*>(&parsed.s_addr);
  return (bytes[0] == 172 && bytes[1] == 19) || (bytes[0] == 198 && (bytes[1] == 18 || bytes[1] == 19));
}

std::vector<std::string> check_system_proxy_target(platform::InternetSettings& settings, std::uint16_t port) {
  auto key = settings.open(platform::KeyAccess::kRead);
  if (!key) return {};
  auto enabled = (*key)->read(platform::kProxyEnable);
  if (!enabled || !*enabled || platform::read_number(**enabled).value_or(0) == 0) return {};
  auto server = (*key)->read(platform::kProxyServer);
  std::string text = server && *server ? platform::read_text(**server).value_or("") : "";
  if (text.empty() || text == fmt::format("127.0.0.1:{}", port) || text == fmt::format("localhost:{}", port)) {
    return {};
  }
  return {text};
}

std::vector<std::string> detect_tun_adapter(const std::vector<platform::NetInterface>& interfaces,
                                            const std::vector<std::string>& own_addresses) {
  Items items;
  for (const platform::NetInterface& nic : interfaces) {
    if (nic.kind != platform::InterfaceKind::kTunnel) continue;
    for (const std::string& address : nic.addresses) {
      if (!is_proxy_tunnel_address(address)) continue;
      if (std::find(own_addresses.begin(), own_addresses.end(), address) != own_addresses.end()) continue;
      items.push_back("TUN " + address);
    }
  }
  return items;
}

PendingConflictScan start_proxy_conflict_scan(std::uint16_t port, const ConflictScan& scan, TaskGroup& tasks) {
  PendingConflictScan pending;
  // Fixed before either check starts and shared by both, so two slow checks together take 3
  // seconds by default, not 6.
  pending.deadline_ = std::chrono::steady_clock::now() + scan.deadline;
  pending.proxy_ = start_check(tasks, [settings = scan.settings, port]() -> Items {
    return settings ? check_system_proxy_target(*settings, port) : Items{};
  });
  pending.tunnels_ = start_check(tasks, [list = scan.list_interfaces, own = scan.own_tunnel_addresses]() -> Items {
    if (!list) return {};
    auto interfaces = list();
    if (!interfaces) return {};
    return detect_tun_adapter(*interfaces, own);
  });
  return pending;
}

std::optional<std::string> PendingConflictScan::result() {
  // A default-constructed scan has no futures, and get() uses one up. Waiting on an invalid future
  // is undefined.
  if (!proxy_.valid() || !tunnels_.valid()) return std::nullopt;
  Items items = collect(proxy_, deadline_, "system proxy");
  Items more = collect(tunnels_, deadline_, "network interfaces");
  items.insert(items.end(), more.begin(), more.end());
  // std::unique drops only neighbouring duplicates, so sorting comes first. The cut comes last, so
  // that duplicates do not use up the four places.
  std::stable_sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  if (items.size() > kMaxConflictItems) items.resize(kMaxConflictItems);
  if (items.empty()) return std::nullopt;
  std::string detail;
  for (std::size_t i = 0; i < items.size(); ++i) detail += (i ? "; " : "") + items[i];
  return detail;
}

}  // namespace qm
