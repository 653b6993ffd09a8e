#pragma once

// The lan_* commands of the front end, each registered with the windows
// that may call it (the main window: the LAN page). Each file beside this
// one holds one group and adds it with its own register function;
// register_lan_commands adds them all.

#include "host/command_table.h"

namespace qm::lan {

void register_lan_commands(host::CommandTable& table);

// The groups.
void register_lan_service_commands(host::CommandTable& table);    // start, stop, device, settings
void register_lan_discovery_commands(host::CommandTable& table);  // refresh, scan, manual add
void register_lan_peer_commands(host::CommandTable& table);       // pairing, sync, trusted devices
void register_lan_history_commands(host::CommandTable& table);    // texts and history
void register_lan_transfer_control_commands(host::CommandTable& table);   // list, answer, pause, resume, cancel
void register_lan_desktop_commands(host::CommandTable& table);    // pickers, clipboard, open, reveal
// lan_send_files (async) {fingerprint, paths} -> task ids of the files
// that completed, in order; errors: the message key. It waits for the
// transfers without holding a thread.
void register_lan_transfer_commands(host::CommandTable& table);

}  // namespace qm::lan
