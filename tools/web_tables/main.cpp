// quenmoor-web-tables: writes the front end's copies of the tables the
// native side owns, or checks that the copies in the tree are current.
//
//   quenmoor-web-tables --write DIR   writes the files into DIR
//   quenmoor-web-tables --check DIR   exit 1 (and which file) when a copy differs
//
// The files (TypeScript, in web/src/generated/): the connection contract
// (states, events, modes, moves), the commands with the windows granted
// each, and the native message keys. scripts/generate_web_tables.sh runs --write; a
// test runs --check.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message_keys.h"
#include "connection/connection_state.h"
#include "host/permissions.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "shell/app_context.h"

namespace {

namespace fs = std::filesystem;
using qm::ConnectionEvent;
using qm::ConnectionState;

constexpr std::string_view kHeader =
    "// Written by scripts/generate_web_tables.sh from the native tables; do not edit.\n"
    "// A test fails when this file and the native side differ.\n\n";

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string contract_file() {
  std::string out(kHeader);
  out += "export const CONNECTION_STATES = [\n";
  for (std::size_t s = 0; s < qm::kConnectionStateCount; ++s) {
    out += "\t" + quoted(qm::contract_name(static_cast<ConnectionState>(s))) + ",\n";
  }
  out += "] as const\n\nexport const CONNECTION_EVENTS = [\n";
  for (std::size_t e = 0; e < qm::kConnectionEventCount; ++e) {
    out += "\t" + quoted(qm::contract_name(static_cast<ConnectionEvent>(e))) + ",\n";
  }
  out += "] as const\n\n";
  out += "export const CONNECTION_MODES = [\n";
  for (std::size_t m = 0; m < qm::kConnectionModeCount; ++m) {
    out += "\t" + quoted(qm::contract_name(static_cast<qm::ConnectionMode>(m))) + ",\n";
  }
  out += "] as const\n\n";
  out += "export type ConnectionState = (typeof CONNECTION_STATES)[number]\n";
  out += "export type ConnectionEvent = (typeof CONNECTION_EVENTS)[number]\n";
  out += "export type ConnectionMode = (typeof CONNECTION_MODES)[number]\n\n";
  out += "// Every move of the connection: [from, event, to].\n";
  out += "export const CONNECTION_TRANSITIONS: ReadonlyArray<readonly [ConnectionState, ConnectionEvent, "
         "ConnectionState]> = [\n";
  for (const qm::Transition& t : qm::connection_transitions()) {
    out += "\t[" + quoted(qm::contract_name(t.from)) + ", " + quoted(qm::contract_name(t.event)) + ", " +
           quoted(qm::contract_name(t.to)) + "],\n";
  }
  out += "]\n";
  return out;
}

std::string commands_file() {
  std::string out(kHeader);
  out += "// Every command a page may name, with the windows allowed to call it (none:\n";
  out += "// defined, but refused to every window).\n";
  out += "export const NATIVE_COMMANDS = {\n";
  std::shared_ptr<const qm::host::PermissionTable> table = qm::build_permission_table();
  for (const qm::host::PermissionEntry& entry : table->entries()) {
    std::vector<std::string> windows;
    if (entry.windows & qm::host::kMainWindow) windows.push_back(quoted(qm::kMainWindowLabel));
    if (entry.windows & qm::host::kSpeedWindow) windows.push_back(quoted(qm::kSpeedWindowLabel));
    std::string list;
    for (const std::string& w : windows) list += (list.empty() ? "" : ", ") + w;
    out += "\t" + quoted(entry.key) + ": [" + list + "],\n";
  }
  out += "} as const\n\nexport type NativeCommand = keyof typeof NATIVE_COMMANDS\n";
  return out;
}

std::string message_keys_file() {
  std::string out(kHeader);
  out += "// Every message key the native side answers, logs or emits.\n";
  out += "export const NATIVE_MESSAGE_KEYS = [\n";
  for (std::string_view key : qm::keys::kAllMessageKeys) out += "\t" + quoted(key) + ",\n";
  out += "] as const\n\nexport type NativeMessageKey = (typeof NATIVE_MESSAGE_KEYS)[number]\n";
  return out;
}

std::vector<std::pair<std::string, std::string>> files() {
  return {{"connectionContract.ts", contract_file()},
          {"nativeCommands.ts", commands_file()},
          {"nativeMessageKeys.ts", message_keys_file()}};
}

int write(const fs::path& dir) {
  for (const auto& [name, text] : files()) {
    if (qm::Status written = qm::atomic_write_file(dir / name, text); !written) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), written.error().describe().c_str());
      return 1;
    }
    // Sources of the tree, not private data: readable like their neighbours.
    std::error_code ignored;
    fs::permissions(dir / name, fs::perms(0644), ignored);
  }
  return 0;
}

int check(const fs::path& dir) {
  int stale = 0;
  for (const auto& [name, text] : files()) {
    auto current = qm::platform::read_regular_file(dir / name, 1 << 20);
    if (current && *current == text) continue;
    std::fprintf(stderr, "%s differs from the native tables; run scripts/generate_web_tables.sh\n",
                 (dir / name).c_str());
    stale = 1;
  }
  return stale;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s --write|--check DIR\n", argv[0]);
    return 2;
  }
  std::string_view mode = argv[1];
  if (mode == "--write") return write(argv[2]);
  if (mode == "--check") return check(argv[2]);
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
