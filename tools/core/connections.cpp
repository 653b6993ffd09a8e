/*
 * Keeps a table of live connections and counts the bytes they carry. ConnectionTable::open hands
 * out an owning handle that enters itself in the table when built and takes itself out when
 * destroyed, so the table holds plain pointers and must outlive the handles. Byte counts go to the
 * connection and to the table's totals together. Closing only calls the closer given at open; the
 * entry stays until the handle goes.
 */
#include "connections.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>

#include "platform/random.h"

namespace qm::core {

namespace {

// UTC with microseconds, so that texts sort in time order.
std::string start_text() {
  auto now = std::chrono::system_clock::now();
  // Only the part below a second is kept. {:06} pads it, so 42 microseconds print as ".000042" and
  // the texts stay equally long.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 32> text{};
  std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &parts);
  return fmt::format("{}.{:06}Z", std::string_view(text.data(), n), micros);
}

}  // namespace

TrackedConnection::TrackedConnection(ConnectionTable& table, std::string id, ConnectionInfo info,
                                     std::function<void()> closer)
    : table_(table), id_(std::move(id)), info_(std::move(info)), closer_(std::move(closer)), start_(start_text()) {
  // The map keeps this object's address, so the object must not move while it is listed.
  table_.live_[id_] = this;
}

TrackedConnection::~TrackedConnection() { table_.live_.erase(id_); }

void TrackedConnection::add_upload(std::uint64_t bytes) {
  upload_ += bytes;
  // The total is not reduced when a connection ends; stream_traffic relies on that when it
  // subtracts an earlier reading.
  table_.upload_total_ += bytes;
}

void TrackedConnection::add_download(std::uint64_t bytes) {
  download_ += bytes;
  table_.download_total_ += bytes;
}

void TrackedConnection::close() {
  // An empty std::function throws when called, so a connection without a closer is left as it is.
  if (closer_) closer_();
}

Json TrackedConnection::to_json() const {
  Json metadata = {{"network", info_.network},
                   {"type", info_.type},
                   {"sourceIP", info_.source_ip},
                   {"sourcePort", info_.source_port},
                   {"host", info_.host},
                   {"destinationIP", info_.destination_ip},
                   {"destinationPort", info_.destination_port},
                   {"processPath", info_.process_path},
                   {"inboundName", info_.inbound},
                   {"dnsMode", "normal"}};
  return {{"id", id_},       {"metadata", metadata},   {"upload", upload_},  {"download", download_},
          {"start", start_}, {"chains", info_.chains}, {"rule", info_.rule}, {"rulePayload", info_.rule_payload}};
}

std::unique_ptr<TrackedConnection> ConnectionTable::open(ConnectionInfo info, std::function<void()> closer) {
  return std::make_unique<TrackedConnection>(*this, platform::random_uuid(), std::move(info), std::move(closer));
}

Json ConnectionTable::snapshot() const {
  Json list = Json::array();
  for (const auto& [id, connection] : live_) list.push_back(connection->to_json());
  return {{"uploadTotal", upload_total_}, {"downloadTotal", download_total_}, {"connections", list}, {"memory", 0}};
}

bool ConnectionTable::close(const std::string& id) {
  auto it = live_.find(id);
  if (it == live_.end()) return false;
  // The answer is true although the connection stays listed until its handle is destroyed.
  it->second->close();
  return true;
}

std::size_t ConnectionTable::close_all() {
  return close_if([](const TrackedConnection&) { return true; });
}

std::size_t ConnectionTable::close_if(const std::function<bool(const TrackedConnection&)>& pick) {
  // Closers only shut sockets; entries leave the table when their sessions
  // end later, so picking first and closing after is safe.
  std::vector<TrackedConnection*> chosen;
  for (const auto& [id, connection] : live_) {
    if (pick(*connection)) chosen.push_back(connection);
  }
  for (auto* connection : chosen) connection->close();
  return chosen.size();
}

}  // namespace qm::core
