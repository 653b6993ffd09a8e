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
//
// One table for both sides: the stand-in core checks its configuration with
// it, and the client finds with it, before the core's check, the nodes of a
// subscription that the core would refuse, so that it can leave them out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::core {

// Checks every member of `object`, an outbound or endpoint whose "type" is
// a known string, against its type. `where` is its path ("outbounds[3]").
Status check_outbound_members(const Json& object, const std::string& where, bool endpoint);

// An outbound or endpoint of a configuration that check_outbound_members
// refuses: where it is, its tag ("" when it has none) and type, and the
// reason from the object down ("method: unknown value \"ss\"").
struct OutboundFault {
  bool endpoint = false;
  std::size_t index = 0;
  std::string tag;
  std::string type;
  std::string reason;
};

// Every element of "outbounds" and "endpoints" whose "type" is a string and
// that the check refuses, in order; all of them, not only the first. Beyond
// the core's own check, a node whose server (an endpoint's peer address) is
// no host name or address is refused too: the core starts with it and fails
// only when it dials, but an import takes it for the placeholder it is.
std::vector<OutboundFault> outbound_faults(const Json& config);

}  // namespace qm::core
