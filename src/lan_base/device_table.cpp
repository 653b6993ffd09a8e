/*
 * Keeps the known peers in one map and the times they were last heard from in another, joined by
 * key. report and record_probed both build an entry and pass it to put, which stamps the time,
 * stores the entry and copies out the table; expire takes old keys out of both maps. The copy is
 * what gets published, so no lock is held while an event is sent.
 */
#include "lan_base/device_table.h"

#include "base/utf8.h"

namespace qm::lan {

std::string Endpoint::text() const {
  // Only IPv6 text contains a colon, and without brackets its last group would run into the port:
  // fe80::1 with port 5 gives [fe80::1]:5.
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

bool DeviceTable::trusted(const std::string& fingerprint) {
  LanResult<bool> answer = store_->is_trusted(fingerprint);
  return answer && *answer;  // a store error counts as not trusted
}

std::vector<PeerDevice> DeviceTable::put(PeerDevice device, SteadyTime now) {
  // Copied first, because the device is moved into the map below.
  std::string key = device.fingerprint;
  {
    // This lock is released before the devices lock is taken; holding it on would nest the two in
    // the reverse of expire's order and could deadlock.
    std::lock_guard lock(last_seen_mutex_);
    last_seen_[key] = now;
  }
  std::vector<PeerDevice> list;
  std::lock_guard lock(devices_mutex_);
  devices_[key] = std::move(device);
  // Each call adds at most one entry, so removing one is enough: 513 goes back to 512.
  if (devices_.size() > kMaxDevices) {
    std::lock_guard seen(last_seen_mutex_);
    auto seen_at = [&](const std::string& k) {
      auto at = last_seen_.find(k);
      // An entry without a recorded time counts as the oldest and goes first.
      return at == last_seen_.end() ? SteadyTime::min() : at->second;
    };
    auto oldest = devices_.end();
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      // The entry just stored is never the one pushed out, even if its time is the earliest.
      if (it->first == key) continue;
      if (oldest == devices_.end() || seen_at(it->first) < seen_at(oldest->first)) oldest = it;
    }
    if (oldest != devices_.end()) {
      // The time goes first: erasing the device ends the life of the key that `oldest` points to.
      last_seen_.erase(oldest->first);
      devices_.erase(oldest);
    }
  }
  list.reserve(devices_.size());
  for (const auto& [k, d] : devices_) list.push_back(d);
  return list;
}

void DeviceTable::report(const DeviceReport& report, SteadyTime now) {
  const DeviceInfo& info = report.info;
  // What a datagram or a resolved name claims is bounded like every peer
  // identity: an over-long alias or fingerprint is not listed.
  if (info.fingerprint.empty() || info.fingerprint.size() > kMaxIdentityBytes || info.alias.size() > kMaxIdentityBytes) {
    return;
  }
  // The store is asked here, before put takes a lock, so a slow query does not hold up the table.
  PeerDevice device{info.alias, info.fingerprint, report.peer.ip, report.peer.port, info.device_type,
                    trusted(info.fingerprint)};
  events_.send(devices_event(put(std::move(device), now)));
}

PeerDevice DeviceTable::record_probed(const DeviceInfo& info, const Endpoint& probed, SteadyTime now) {
  std::string key = info.fingerprint.empty() ? probed.text() : info.fingerprint;
  std::uint16_t port = info.port && *info.port != 0 ? *info.port : probed.port;
  // Unlike report, which drops an over-long alias, a probe answer is kept with its alias cut to
  // the bound.
  PeerDevice device{std::string(utf8_prefix(info.alias, kMaxIdentityBytes)), key, probed.ip, port, info.device_type,
                    trusted(info.fingerprint)};
  PeerDevice stored = device;
  events_.send(devices_event(put(std::move(device), now)));
  return stored;
}

void DeviceTable::mark_trusted(const std::string& fingerprint, bool trusted) {
  std::vector<PeerDevice> list;
  {
    std::lock_guard lock(devices_mutex_);
    if (auto it = devices_.find(fingerprint); it != devices_.end()) it->second.trusted = trusted;
    list.reserve(devices_.size());
    for (const auto& [k, d] : devices_) list.push_back(d);
  }
  events_.send(devices_event(std::move(list)));
}

void DeviceTable::expire(SteadyTime now) {
  std::vector<std::string> stale;
  {
    std::lock_guard lock(last_seen_mutex_);
    for (const auto& [key, seen] : last_seen_) {
      if (now - seen > kDeviceMaxAge) stale.push_back(key);
    }
  }
  if (stale.empty()) return;
  std::vector<PeerDevice> list;
  {
    // Both locks are taken afresh, devices first; the scan above held only the inner one and had
    // to let it go.
    std::lock_guard devices(devices_mutex_);
    std::lock_guard seen(last_seen_mutex_);
    for (const std::string& key : stale) {
      devices_.erase(key);
      last_seen_.erase(key);
    }
    for (const auto& [k, d] : devices_) list.push_back(d);
  }
  events_.send(devices_event(std::move(list)));
}

std::vector<std::pair<std::string, Endpoint>> DeviceTable::keepalive_targets() {
  std::vector<std::pair<std::string, Endpoint>> out;
  std::lock_guard lock(devices_mutex_);
  for (const auto& [key, d] : devices_) out.emplace_back(key, Endpoint{d.address, d.port});
  return out;
}

void DeviceTable::touch(const std::string& key, SteadyTime now) {
  std::lock_guard lock(last_seen_mutex_);
  // Also records a time for a key that has no device; expire clears it once it is old.
  last_seen_[key] = now;
}

void DeviceTable::touch_all(SteadyTime now) {
  std::lock_guard lock(last_seen_mutex_);
  for (auto& [key, seen] : last_seen_) seen = now;
}

std::vector<PeerDevice> DeviceTable::snapshot() {
  std::vector<PeerDevice> out;
  std::lock_guard lock(devices_mutex_);
  for (const auto& [k, d] : devices_) out.push_back(d);
  return out;
}

std::optional<PeerDevice> DeviceTable::find(const std::string& fingerprint) {
  std::lock_guard lock(devices_mutex_);
  auto it = devices_.find(fingerprint);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::lan
