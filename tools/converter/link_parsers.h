#pragma once

// The parsers of each kind of share link, for parse_share_link (links.h).
// Each answers one outbound (a WireGuard link an endpoint), or nothing when
// the link is broken or asks for something the core cannot run, and the
// caller skips the line.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::converter {

// {"type","tag","server","server_port"}; nothing when the server or port is
// unusable. The tag is the fragment made safe to show (no bidirectional
// formatting or control characters, trimmed), else "server:port".
std::optional<Json> base_outbound(std::string_view type, const std::string& server, std::string_view port_text,
                                  const std::string& fragment);

// The fragment as a tag, or "server:port" when it gives none.
std::string link_tag(const std::string& fragment, const std::string& server, std::uint16_t port);

// hysteria://, hysteria2:// (also hy2://) and tuic:// (quic_links.cpp).
std::optional<Json> parse_hysteria(std::string_view link);
std::optional<Json> parse_hysteria2(std::string_view link);
std::optional<Json> parse_tuic(std::string_view link);

// socks://, ssh:// and wireguard:// (also wg://) (plain_links.cpp).
std::optional<Json> parse_socks(std::string_view link);
std::optional<Json> parse_ssh(std::string_view link);
std::optional<Json> parse_wireguard(std::string_view link);

}  // namespace qm::converter
