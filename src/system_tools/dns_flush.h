#pragma once

// Flushing the DNS resolver's cache. On Linux the cache that can be flushed
// is systemd-resolved's: "resolvectl flush-caches" run with administrator
// rights through the Elevator, found only at its absolute paths. Without
// systemd-resolved there is no cache of the system's to flush, and the
// answer says so ("native.dnsFlushUnsupported") rather than pretending.
//
// One flush at a time per process: a second one is refused at once
// ("native.connectionBusy"). Takes no other lock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/elevator.h"

namespace qm {

struct DnsFlushSetup {
  // The resolvectl programs looked for, in order.
  std::vector<std::filesystem::path> resolvectl_candidates{"/usr/bin/resolvectl", "/bin/resolvectl"};
  // systemd-resolved's runtime directory: present only while it runs.
  std::filesystem::path resolved_runtime{"/run/systemd/resolve"};
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

// The argument vector of the flush, or "native.dnsFlushUnsupported".
Result<std::vector<std::string>> dns_flush_command(const DnsFlushSetup& setup);

// Errors: "native.connectionBusy", "native.dnsFlushUnsupported",
// "native.dnsRepairFailed" {error} (could not start: the system's text;
// declined or failed: the program's output, trimmed, at most 4,096 bytes
// cut at a whole character, or its exit_code_message / exit_signal_message),
// "native.dnsRepairTimeout".
Status flush_dns_cache_task(platform::Elevator& elevator, const DnsFlushSetup& setup);

}  // namespace qm
