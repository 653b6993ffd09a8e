#pragma once

// The loopback HTTP and HTTPS listeners of the test endpoint server: plain
// HTTP and HTTPS on 127.0.0.1 and on 127.0.0.2, each on a port the system
// picks. Every request is answered by plan_response (routes.h).
//
// One thread: run() drives everything until SIGTERM or SIGINT, then returns
// 0. Each connection lives in one coroutine; reads wait at most 30 s for a
// request, writes at most 30 s per piece, and a hanging or stalled answer at
// most the hang cap. Destroying the server ends every connection.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "release_signer.h"
#include "routes.h"
#include "test_ca.h"

namespace qm::test_endpoints {

struct ServerConfig {
  std::string server_cert_pem;
  std::string server_key_pem;
  // With the CA: a TLS client that names a host (SNI) other than localhost
  // gets a certificate for that name, made on first use.
  TestCa ca;
  std::filesystem::path fixtures;  // empty: none
  // Signs the update packages among the fixtures; none: unsigned manifests.
  std::shared_ptr<const ReleaseSigner> signer;
  std::chrono::milliseconds hang_cap{120'000};
};

class Server {
 public:
  // Binds all four listeners. Errors: "testEndpoints.bindFailed",
  // "testEndpoints.tlsFailed".
  static Result<std::unique_ptr<Server>> bind(const ServerConfig& config);
  ~Server();

  const Ports& ports() const;

  // Serves until SIGTERM or SIGINT; returns the exit code (0).
  int run();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test_endpoints
