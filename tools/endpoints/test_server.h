#pragma once

// For tests: starts quenmoor-test-endpoints as a child process, waits (with
// a deadline) until it has written its state files, and stops it again.
//
//   auto server = TestEndpointsServer::start(QUENMOOR_TEST_ENDPOINTS_PATH, dir);
//   ::setenv("QUENMOOR_ENDPOINTS", server->endpoints_file().c_str(), 1);
//   std::string url = server->https("/sub/default");
//
// The destructor stops a server that is still running.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "child_process.h"

namespace qm::tools {

class TestEndpointsServer {
 public:
  struct Info {
    std::filesystem::path ca_file;
    std::filesystem::path endpoints_file;
    std::uint16_t http_port = 0;        // 127.0.0.1 and localhost
    std::uint16_t https_port = 0;       // 127.0.0.1 and localhost
    std::uint16_t http_other_port = 0;  // 127.0.0.2
    std::uint16_t https_other_port = 0; // 127.0.0.2
  };

  // `state_dir` receives the CA, the keys and the state files; `fixtures`
  // may be empty. Errors: the spawn's, "tools.serverStartFailed" when the
  // program ended or wrote nothing usable within `deadline`.
  static Result<TestEndpointsServer> start(const std::filesystem::path& program,
                                           const std::filesystem::path& state_dir,
                                           const std::filesystem::path& fixtures = {},
                                           std::chrono::milliseconds deadline = std::chrono::seconds(15));

  TestEndpointsServer(TestEndpointsServer&&) = default;
  TestEndpointsServer& operator=(TestEndpointsServer&&) = default;
  ~TestEndpointsServer() = default;  // Child's destructor kills a running server

  const Info& info() const { return info_; }
  const std::filesystem::path& endpoints_file() const { return info_.endpoints_file; }
  const std::filesystem::path& ca_file() const { return info_.ca_file; }

  // Absolute URLs of `path_and_query` (starting with '/') on each origin.
  std::string http(std::string_view path_and_query) const;
  std::string https(std::string_view path_and_query) const;
  std::string http_localhost(std::string_view path_and_query) const;
  std::string https_localhost(std::string_view path_and_query) const;
  std::string http_other(std::string_view path_and_query) const;
  std::string https_other(std::string_view path_and_query) const;

  // SIGTERM, up to 5 s, then SIGKILL. Returns the exit status (0 expected).
  int stop();
  Child& child() { return child_; }

 private:
  TestEndpointsServer() = default;
  Child child_;
  Info info_;
};

}  // namespace qm::tools
