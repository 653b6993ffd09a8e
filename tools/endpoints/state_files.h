#pragma once

// The files the test endpoint server leaves in its state folder for the test
// that started it:
//
//   endpoints.json  the client's override file (the QUENMOOR_ENDPOINTS
//                   layout), every address pointing at this server and
//                   "caFile" at its CA, so a test can hand it to the client
//                   as it is;
//   server.json     the server's own description: pid, ports, base URLs and
//                   the CA file, for tests that build URLs of their own.
//
// Both are written to a temporary name and renamed, endpoints.json first,
// so a reader that sees server.json finds both complete.

#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "routes.h"

namespace qm::test_endpoints {

// The override file's members for this server.
Json endpoints_document(const Ports& ports, const std::filesystem::path& ca_file,
                        const std::string& update_public_key = {});

Json server_document(const Ports& ports, const std::filesystem::path& ca_file,
                     const std::filesystem::path& endpoints_file, long pid);

// Writes `doc` to `path` through a temporary file and a rename. Errors:
// "testEndpoints.writeFailed".
Status write_json_file(const std::filesystem::path& path, const Json& doc);

}  // namespace qm::test_endpoints
