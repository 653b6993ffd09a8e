#pragma once

// Reading the members of a Clash proxy mapping, for the converters of each
// type (clash_proxies.cpp, clash_quic.cpp, clash_plain.cpp). Documents come
// from many tools, so numbers may be written as text and lists as one
// comma-separated text.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "outbound_parts.h"

namespace qm::converter {

// A member as text: strings as they are, numbers in decimal, else empty.
std::string field_text(const Json& object, const char* name);

// A boolean member, or a text that reads as true ("true", "1", "yes").
bool field_flag(const Json& object, const char* name);

// The member, or a null value when it is absent.
const Json& field_member(const Json& object, const char* name);

// A list given as an array of strings or as one comma-separated string.
std::vector<std::string> field_list(const Json& value);

// The TLS settings of the mapping, or nothing when the proxy asks for TLS
// the core cannot give and is skipped rather than weakened: a certificate
// pin ("fingerprint" hashes the whole certificate, and sing-box pins public
// keys only), or ECH options it has no field for or that do not decode.
std::optional<TlsSpec> clash_tls(const Json& p);

// Type-specific members of hysteria, hysteria2 and tuic (clash_quic.cpp);
// false when the proxy cannot be used.
bool add_hysteria(const Json& p, Json& out);
bool add_hysteria2(const Json& p, Json& out);
bool add_tuic(const Json& p, Json& out);

// ssh members (clash_plain.cpp); false when the proxy cannot be used.
bool add_ssh(const Json& p, Json& out);

// A wireguard proxy as a sing-box endpoint tagged `name` (clash_plain.cpp).
std::optional<Json> clash_wireguard(const Json& p, const std::string& name);

}  // namespace qm::converter
