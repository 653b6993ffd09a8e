#pragma once

// A throw-away certificate authority for loopback HTTPS: a CA certificate and
// a server certificate it signed for 127.0.0.1, 127.0.0.2 and "localhost",
// both EC P-256, valid from a day ago for 30 days. Made fresh at every start;
// the CA's key is never written anywhere.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace qm::test_endpoints {

struct TestCa {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  // Kept in memory for certificates made later (by SNI); never written.
  std::string ca_key_pem;
};

struct TestCaFiles {
  std::filesystem::path ca_cert;      // ca.pem
  std::filesystem::path server_cert;  // server.pem
  std::filesystem::path server_key;   // server-key.pem, mode 0600
};

// Errors: "testEndpoints.tlsFailed" with OpenSSL's reason.
Result<TestCa> make_test_ca();

// A certificate for the DNS name `host` (letters, digits, "." and "-"),
// signed by the CA, for the server's key. Errors: "testEndpoints.tlsFailed".
Result<std::string> issue_host_certificate(const TestCa& ca, std::string_view host);

// Writes the three PEM files into `dir` (which must exist), replacing older
// ones. Errors: "testEndpoints.writeFailed".
Result<TestCaFiles> write_test_ca(const TestCa& ca, const std::filesystem::path& dir);

}  // namespace qm::test_endpoints
