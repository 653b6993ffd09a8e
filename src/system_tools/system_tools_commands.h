#pragma once

// The commands of the system tools, each registered with the windows that
// may call it: install_tun_service, uninstall_tun_service,
// tun_service_status, proxy_diagnostics, flush_dns_cache,
// inspect_proxy_port, release_proxy_port, get_lan_addresses (the main
// window). They look up SystemTools, the record and the Reclaimer as managed
// state.
//
// detect_other_proxies is a name pages know but no window may call: it has
// no body, and every call of it is refused before any dispatch.

#include "host/command_table.h"

namespace qm {

void register_system_tools_commands(host::CommandTable& table);

}  // namespace qm
