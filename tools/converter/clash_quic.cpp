// Clash proxies of the protocols over QUIC: hysteria, hysteria2 and tuic.

#include <string>

#include "clash_fields.h"
#include "outbound_parts.h"
#include "share_url.h"

namespace qm::converter {
namespace {

// `up_mbps` / `down_mbps` from "up" / "down" ("30 Mbps" or a number); false
// when one is given in a form that cannot be read.
bool add_bandwidth(const Json& p, Json& out) {
  for (auto [from, to] : {std::pair{"up", "up_mbps"}, std::pair{"down", "down_mbps"}}) {
    std::string value = field_text(p, from);
    if (value.empty()) continue;
    std::optional<unsigned> mbps = parse_mbps(value);
    if (!mbps) return false;
    out[to] = *mbps;
  }
  return true;
}

// "ports" ("443-8443", "1000,2000-3000") and "hop-interval" (seconds).
bool add_port_hopping(const Json& p, Json& out) {
  std::string ports = field_text(p, "ports");
  if (ports.empty()) return true;
  std::optional<std::vector<std::string>> ranges = port_ranges(ports);
  if (!ranges) return false;
  out["server_ports"] = *ranges;
  if (std::string interval = field_text(p, "hop-interval"); !interval.empty()) {
    std::optional<unsigned> seconds = parse_uint(interval, 86'400);
    if (!seconds || *seconds == 0) return false;
    out["hop_interval"] = std::to_string(*seconds) + "s";
  }
  return true;
}

}  // namespace

bool add_hysteria(const Json& p, Json& out) {
  // sing-box speaks only the UDP form, and needs both rates.
  if (std::string protocol = field_text(p, "protocol"); !protocol.empty() && protocol != "udp") return false;
  if (!add_bandwidth(p, out) || !add_port_hopping(p, out)) return false;
  if (!out.contains("up_mbps") || !out.contains("down_mbps")) return false;
  std::string auth = field_text(p, "auth-str");
  if (auth.empty()) auth = field_text(p, "auth_str");
  if (!auth.empty()) {
    out["auth_str"] = auth;
  } else if (std::string encoded = field_text(p, "auth"); !encoded.empty()) {
    out["auth"] = encoded;
  }
  if (std::string obfs = field_text(p, "obfs"); !obfs.empty()) out["obfs"] = obfs;
  for (auto [from, to] : {std::pair{"recv-window-conn", "recv_window_conn"}, std::pair{"recv-window", "recv_window"}}) {
    std::string value = field_text(p, from);
    if (value.empty()) continue;
    std::optional<unsigned> bytes = parse_uint(value, 1u << 30);
    if (!bytes) return false;
    out[to] = *bytes;
  }
  if (field_flag(p, "disable_mtu_discovery") || field_flag(p, "disable-mtu-discovery")) out["disable_mtu_discovery"] = true;
  return true;
}

bool add_hysteria2(const Json& p, Json& out) {
  if (!add_bandwidth(p, out) || !add_port_hopping(p, out)) return false;
  std::string password = field_text(p, "password");
  if (password.empty()) password = field_text(p, "auth");
  if (!password.empty()) out["password"] = password;
  if (std::string obfs = field_text(p, "obfs"); !obfs.empty()) {
    if (obfs != "salamander") return false;
    out["obfs"] = {{"type", obfs}, {"password", field_text(p, "obfs-password")}};
  }
  return true;
}

bool add_tuic(const Json& p, Json& out) {
  // sing-box speaks TUIC version 5; a version 4 proxy has a token instead.
  std::string uuid = field_text(p, "uuid");
  if (uuid.empty()) return false;
  out["uuid"] = uuid;
  if (std::string password = field_text(p, "password"); !password.empty()) out["password"] = password;
  if (std::string congestion = field_text(p, "congestion-controller"); !congestion.empty()) {
    if (congestion != "cubic" && congestion != "new_reno" && congestion != "bbr") return false;
    out["congestion_control"] = congestion;
  }
  if (std::string relay = field_text(p, "udp-relay-mode"); !relay.empty()) {
    if (relay != "native" && relay != "quic") return false;
    out["udp_relay_mode"] = relay;
  }
  if (field_flag(p, "reduce-rtt")) out["zero_rtt_handshake"] = true;
  if (field_flag(p, "udp-over-stream")) out["udp_over_stream"] = true;
  if (std::string heartbeat = field_text(p, "heartbeat-interval"); !heartbeat.empty()) {
    std::optional<unsigned> ms = parse_uint(heartbeat, 3'600'000);
    if (!ms || *ms == 0) return false;
    out["heartbeat"] = std::to_string(*ms) + "ms";
  }
  return true;
}

}  // namespace qm::converter
