// Share links of the protocols over QUIC: hysteria, hysteria2 and tuic.

#include <string>

#include "link_parsers.h"
#include "outbound_parts.h"
#include "share_url.h"

namespace qm::converter {
namespace {

// Bandwidth members `up_mbps` and `down_mbps` from whichever names the link
// uses; false when one is given in a form that cannot be read, so that the
// link is skipped instead of running without the rate it asked for.
bool add_bandwidth(const ShareUrl& url, Json& out) {
  for (auto [member, text] : {std::pair{"up_mbps", url.param({"up", "upmbps", "up_mbps"})},
                              std::pair{"down_mbps", url.param({"down", "downmbps", "down_mbps"})}}) {
    if (text.empty()) continue;
    std::optional<unsigned> mbps = parse_mbps(text);
    if (!mbps) return false;
    out[member] = *mbps;
  }
  return true;
}

// Port hopping: the authority's port list ("443,20000-30000") or "mport",
// with the interval in seconds. False when either cannot be read.
bool add_port_hopping(const ShareUrl& url, Json& out) {
  std::string hopping;
  if (url.port.find_first_of(",-") != std::string::npos) hopping = url.port;
  if (std::string mport = url.param("mport"); !mport.empty()) hopping = mport;
  if (hopping.empty()) return true;
  std::optional<std::vector<std::string>> ranges = port_ranges(hopping);
  if (!ranges) return false;
  out["server_ports"] = *ranges;
  std::string interval = url.param({"hop_interval", "hopInterval", "mportHopInt"});
  if (interval.empty()) return true;
  std::optional<unsigned> seconds = parse_uint(interval, 86'400);
  if (!seconds || *seconds == 0) return false;
  out["hop_interval"] = std::to_string(*seconds) + "s";
  return true;
}

// The port that `server_port` holds: the first of a hopping list.
std::string main_port(const ShareUrl& url, std::string_view fallback) {
  if (url.port.empty()) return std::string(fallback);
  if (url.port.find_first_of(",-") == std::string::npos) return url.port;
  std::optional<std::uint16_t> first = first_port(url.port);
  return first ? std::to_string(*first) : std::string();
}

std::optional<Json> quic_outbound(std::string_view type, const ShareUrl& url, std::string_view default_port) {
  std::optional<Json> out = base_outbound(type, url.host, main_port(url, default_port), url.fragment);
  std::optional<TlsSpec> tls = tls_from_query(url);
  if (!out || !tls) return std::nullopt;
  tls->enabled = true;
  (*out)["tls"] = tls_json(*tls);
  return out;
}

}  // namespace

// hysteria://host:port?protocol=udp&auth=...&peer=...&upmbps=..&downmbps=..
// &obfs=xplus&obfsParam=...#tag. sing-box speaks only the UDP form, and
// needs both rates.
std::optional<Json> parse_hysteria(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  if (std::string protocol = url->param("protocol"); !protocol.empty() && protocol != "udp") return std::nullopt;
  std::optional<Json> out = quic_outbound("hysteria", *url, "");
  if (!out || !add_bandwidth(*url, *out) || !add_port_hopping(*url, *out)) return std::nullopt;
  if (!out->contains("up_mbps") || !out->contains("down_mbps")) return std::nullopt;
  std::string auth = url->param("auth");
  if (auth.empty()) auth = percent_decode(url->userinfo);
  if (!auth.empty()) (*out)["auth_str"] = auth;
  std::string obfs = url->param("obfs");
  std::string obfs_param = url->param("obfsParam");
  if (!obfs.empty() && obfs != "xplus") return std::nullopt;
  if (!obfs_param.empty()) (*out)["obfs"] = obfs_param;
  return out;
}

// hysteria2://auth@host[:port[,ports]]/?sni=...&obfs=salamander
// &obfs-password=...#tag (also hy2://).
std::optional<Json> parse_hysteria2(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::optional<Json> out = quic_outbound("hysteria2", *url, "443");
  if (!out || !add_bandwidth(*url, *out) || !add_port_hopping(*url, *out)) return std::nullopt;
  if (std::string password = percent_decode(url->userinfo); !password.empty()) (*out)["password"] = password;
  std::string obfs = url->param("obfs");
  if (!obfs.empty()) {
    if (obfs != "salamander") return std::nullopt;
    (*out)["obfs"] = {{"type", obfs}, {"password", url->param("obfs-password")}};
  }
  return out;
}

// tuic://uuid:password@host:port?congestion_control=bbr&udp_relay_mode=native
// &alpn=h3&sni=...#tag. sing-box speaks TUIC version 5, which needs the
// UUID; a version 4 link (a token alone) is skipped.
std::optional<Json> parse_tuic(std::string_view link) {
  std::optional<ShareUrl> url = split_share_url(link);
  if (!url) return std::nullopt;
  std::string userinfo = percent_decode(url->userinfo);
  std::size_t colon = userinfo.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::optional<Json> out = quic_outbound("tuic", *url, "");
  if (!out) return std::nullopt;
  (*out)["uuid"] = userinfo.substr(0, colon);
  if (colon + 1 < userinfo.size()) (*out)["password"] = userinfo.substr(colon + 1);
  std::string congestion = url->param({"congestion_control", "congestion-control", "congestion_controller"});
  if (!congestion.empty()) {
    if (congestion != "cubic" && congestion != "new_reno" && congestion != "bbr") return std::nullopt;
    (*out)["congestion_control"] = congestion;
  }
  std::string relay = url->param({"udp_relay_mode", "udp-relay-mode"});
  if (!relay.empty()) {
    if (relay != "native" && relay != "quic") return std::nullopt;
    (*out)["udp_relay_mode"] = relay;
  }
  if (is_truthy(url->param({"reduce_rtt", "zero_rtt_handshake"}))) (*out)["zero_rtt_handshake"] = true;
  return out;
}

}  // namespace qm::converter
