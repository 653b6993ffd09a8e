#pragma once

// The application context: everything the host is started with, fixed at
// build time.

#include <memory>
#include <string_view>

#include "base/app_identity.h"
#include "host/app_context.h"
#include "host/command_table.h"

namespace qm {

inline constexpr const char* kMainWindowLabel = host::kMainWindowLabel;
inline constexpr const char* kSpeedWindowLabel = host::kSpeedWindowLabel;

// The custom scheme and origin of the web view's pages. Stored page data is
// keyed by this origin: changing it loses every user's local storage.
inline constexpr const char* kPageScheme = "qm-app";
inline constexpr const char* kPageOrigin = "qm-app://app";

// The client's version, as "--version" prints it and the update check
// compares it.
inline constexpr std::string_view kVersionFlag = "--version";
const char* client_version();

// The context of a run answering `commands`.
std::shared_ptr<const host::AppContext> build_app_context(const host::CommandTable& commands);

// The permission table of every command, per window: the grants declared
// with the registrations of `commands`, and the framework's own grants.
std::shared_ptr<const host::PermissionTable> build_permission_table(const host::CommandTable& commands);
// The same for the client's command table (build_command_table).
std::shared_ptr<const host::PermissionTable> build_permission_table();

}  // namespace qm
