/*
 * Runs service availability checks through a local proxy and gathers the answers into one batch,
 * either via the running connection or via one node of a probe session. Both paths choose the
 * services, then send them in chunks, testing for a stop between chunks. The connection path also
 * reads and fills the result cache, takes over the cancel slot from the run before it, and fetches
 * a trace page whose region completes answers that lack one. The probe path uses neither cache nor
 * trace and ends with its session.
 */
#include "checks/check_runs.h"

#include <algorithm>

#include "base/message_keys.h"
#include "checks/verdict_helpers.h"

namespace qm::checks {

namespace {

// Needs from <= ids.size(). With chunks of four and five ids, from 4 gives just the fifth.
std::vector<std::string> chunk(const std::vector<std::string>& ids, std::size_t from) {
  std::size_t end = std::min(ids.size(), from + kMaxChunk);
  return {ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::string fetch_trace_region(const CheckClient& via, const std::string& trace_url) {
  http::Client client;
  // Declared after client, so it is destroyed first, and its destructor waits for a callback
  // running on another thread: abort() cannot reach a dead client.
  std::stop_callback abort_on_stop(via.stop, [&client] { client.abort(); });
  UnlockResponse answer = send_unlock_request(client, via, {trace_url, kTraceTimeout, std::nullopt, std::nullopt});
  if (!answer.error_kind.empty()) return {};
  return parse_trace_region(answer.body);
}

}  // namespace

Json UnlockBatch::to_json() const {
  Json list = Json::array();
  for (const UnlockResult& item : items) list.push_back(serialize_unlock_result(item));
  return Json{{"nodeId", node_id}, {"cancelled", cancelled}, {"items", std::move(list)}};
}

std::vector<std::string> select_unlock_services(const std::vector<std::string>& ids) {
  if (ids.empty()) return {kServiceIds.begin(), kServiceIds.end()};
  std::vector<std::string> selected;
  for (const std::string& id : ids) {
    // Unknown ids are dropped silently, so a non-empty list without a known id selects nothing
    // rather than the whole table.
    if (is_service_id(id) && std::find(selected.begin(), selected.end(), id) == selected.end()) {
      selected.push_back(id);
    }
  }
  return selected;
}

std::string parse_trace_region(std::string_view body) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Returns on the first match even when its value is empty; a later loc line is not consulted.
    if (line.starts_with("loc=")) return normalize_region(line.substr(4));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

UnlockResultCache::Key UnlockResultCache::key(std::uint16_t port, std::string_view node_id,
                                              std::string_view service_id) {
  return {std::to_string(port) + ":" + std::string(node_id), std::string(service_id)};
}

std::optional<UnlockResult> UnlockResultCache::lookup(const Key& key, std::chrono::steady_clock::time_point now) const {
  auto it = entries_.find(key);
  // The comparison is strict: an entry exactly 600 s old still counts. An expired entry stays in
  // the map until it is replaced or evicted.
  if (it == entries_.end() || now - it->second.second > kCacheLifetime) return std::nullopt;
  return it->second.first;
}

void UnlockResultCache::store(const Key& key, const UnlockResult& result, std::chrono::steady_clock::time_point now) {
  // Returning before the map is touched lets an earlier good answer survive a failed retry.
  if (result.status == UnlockStatus::kUnreachable) return;
  entries_[key] = {result, now};
  if (entries_.size() <= kCacheEntries) return;
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
  // One insertion exceeds the limit by at most one, so a single erase restores it.
  entries_.erase(oldest);
}

UnlockChecks::UnlockChecks(Options options) : options_(std::move(options)) {}

std::stop_token UnlockChecks::new_token() {
  std::lock_guard<std::mutex> hold(slot_mutex_);
  // The old source must be stopped before it is replaced; afterwards nothing here could reach the
  // earlier run's token. The fresh source lets the new run start without a stop request.
  slot_.request_stop();
  slot_ = std::stop_source();
  return slot_.get_token();
}

// Requests a stop but waits for nobody. A run uses the cache and options to its end, so runs must
// have returned before destruction.
UnlockChecks::~UnlockChecks() { shutdown(); }

void UnlockChecks::cancel() {
  std::lock_guard<std::mutex> hold(slot_mutex_);
  slot_.request_stop();
}

Result<UnlockBatch> UnlockChecks::check_connection(const PublishedConnection& connection, const Endpoints& endpoints,
                                                   std::string_view node_id,
                                                   const std::vector<std::string>& services, bool refresh,
                                                   boost::asio::thread_pool& pool) {
  std::shared_ptr<const ConnectionView> view = connection.read();
  if (view->poisoned) return fail(keys::kConnectionStateBusy);
  std::optional<LocalProxy> proxy = view->local_proxy();
  if (!proxy->connected() || proxy->port == 0) return fail(keys::kUnlockNeedConnection);
  return run(proxy->port, endpoints, node_id, services, refresh, pool);
}

UnlockBatch UnlockChecks::run(std::uint16_t port, const Endpoints& endpoints, std::string_view node_id_arg,
                              const std::vector<std::string>& services, bool refresh, boost::asio::thread_pool& pool) {
  UnlockBatch batch;
  // Cut before use, so cache keys and checks share the shortened id.
  batch.node_id = first_chars(node_id_arg, kNodeIdChars);
  CheckClient via = *unlock_proxy_client(port, endpoints.ca_file);
  via.timeout_scale = options_.timeout_scale;
  // Requests listen to the exit token, not to the cancel slot: a cancel lets the current batch
  // finish, while an exit interrupts it.
  via.stop = exiting_.get_token();
  std::stop_token cancelled = new_token();
  std::vector<std::string> selected = select_unlock_services(services);

  std::vector<UnlockResult> collected;
  std::vector<std::string> pending;
  {
    std::lock_guard<std::mutex> hold(cache_.lock());
    auto now = options_.clock();
    for (const std::string& id : selected) {
      std::optional<UnlockResult> cached;
      // A refresh skips this read only; its answers are still stored and replace older ones.
      if (!refresh) cached = cache_.lookup(UnlockResultCache::key(port, batch.node_id, id), now);
      if (cached) {
        collected.push_back(std::move(*cached));
      } else {
        pending.push_back(id);
      }
    }
  }

  batch.cancelled = cancelled.stop_requested();
  // Written by the trace branch, which may still run after its chunk gave
  // up on it: shared, and read and written under its lock.
  struct Trace {
    std::mutex mutex;
    std::string region;
  };
  auto trace = std::make_shared<Trace>();
  std::string trace_region;
  // Fills the region before storing, so a later cache hit carries the trace's region too. Reads
  // trace_region by reference, hence it must be set before the first call.
  auto keep = [&](std::vector<UnlockResult> results) {
    for (UnlockResult& result : results) {
      if (result.region.empty() && result.status != UnlockStatus::kUnreachable) result.region = trace_region;
      {
        std::lock_guard<std::mutex> hold(cache_.lock());
        cache_.store(UnlockResultCache::key(port, batch.node_id, result.service_id), result, options_.clock());
      }
      collected.push_back(std::move(result));
    }
  };
  for (std::size_t from = 0; from < pending.size() && !batch.cancelled; from += kMaxChunk) {
    if (from > 0 && cancelled.stop_requested()) {
      batch.cancelled = true;
      break;
    }
    if (via.stop.stop_requested()) break;
    if (options_.on_batch) options_.on_batch(from / kMaxChunk);
    std::function<void(std::stop_token)> beside;
    if (from == 0) {
      // The trace runs beside the first batch only; its region fills the
      // empty regions of every batch.
      beside = [trace, via, url = endpoints.trace_url](std::stop_token) {
        // Fetched before locking, so the reader below never waits for the network.
        std::string region = fetch_trace_region(via, url);
        std::lock_guard hold(trace->mutex);
        trace->region = std::move(region);
      };
    }
    std::vector<UnlockResult> results =
        run_unlock_checks(via, batch.node_id, chunk(pending, from), pool, std::move(beside));
    // Read once, after the first batch. If the trace has not finished by then, the region stays
    // empty for later batches as well.
    if (from == 0) {
      std::lock_guard hold(trace->mutex);
      trace_region = trace->region;
    }
    keep(std::move(results));
  }
  // Catches a cancel during the last batch: the flag is then set although every item may be
  // present.
  if (cancelled.stop_requested()) batch.cancelled = true;

  // Cached and fresh results were collected in mixed order; this restores the selection's order.
  // Services of batches that never ran are left out.
  for (const std::string& id : selected) {
    auto it = std::find_if(collected.begin(), collected.end(), [&](const UnlockResult& r) { return r.service_id == id; });
    if (it != collected.end()) batch.items.push_back(*it);
  }
  return batch;
}

Result<UnlockBatch> UnlockChecks::check_probe_node(probing::ProbeRegistry& probes, const Endpoints& endpoints,
                                                   std::string_view session, std::string_view tag,
                                                   const std::vector<std::string>& services,
                                                   boost::asio::thread_pool& pool) {
  ASSIGN_OR_RETURN(probing::ProbeNode node, probes.lookup(session, tag));
  ASSIGN_OR_RETURN(CheckClient via, unlock_proxy_client(node.port, endpoints.ca_file));
  via.timeout_scale = options_.timeout_scale;
  // Ending the session ends its requests too: their answers would be
  // dropped anyway, and nothing may keep using a core that is going away.
  via.stop = node.session->stop_token();
  std::vector<std::string> selected = select_unlock_services(services);
  UnlockBatch batch;
  batch.node_id = std::string(tag);
  for (std::size_t from = 0; from < selected.size(); from += kMaxChunk) {
    if (node.session->stopped() || exiting_.stop_requested()) break;
    if (options_.on_batch) options_.on_batch(from / kMaxChunk);
    std::vector<UnlockResult> results = run_unlock_checks(via, batch.node_id, chunk(selected, from), pool);
    // A batch during which the session ended is dropped whole, since its answers may be cut-off
    // requests; earlier batches are kept.
    if (node.session->stopped()) break;
    for (UnlockResult& result : results) batch.items.push_back(std::move(result));
  }
  batch.cancelled = node.session->stopped();
  return batch;
}

}  // namespace qm::checks
