#pragma once

// The members the real core knows for each outbound and endpoint type, and
// the check of one object against them. The real core decodes every object
// strictly: an unknown type, an unknown member, a value of the wrong kind, a
// value outside a closed list (a cipher, a transport, a fingerprint...) or a
// missing member it needs refuses the whole document. The stand-in refuses
// the same, with the path of the member at fault first
// ("outbounds[14].tls.utls.fingerprint: unknown value \"chromium\""), so a
// test that passes its check means what a pass of the real check means.
//
// The members `fake_delay_ms`, `fake_refuse` and `fake_rate_bps` are the
// stand-in's own test knobs and are accepted on every type.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config.h"

namespace qm::core {

// How an outbound of `type` runs; nothing for a type the real core does not
// have. `endpoint`: an element of "endpoints" rather than "outbounds".
std::optional<OutboundKind> outbound_kind_of(std::string_view type, bool endpoint);

// Checks every member of `object`, an outbound or endpoint whose "type" is
// a known string, against its type. `where` is its path ("outbounds[3]").
Status check_outbound_members(const Json& object, const std::string& where, bool endpoint);

}  // namespace qm::core
