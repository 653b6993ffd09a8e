#pragma once
// The update signing key of one run of the test server: an Ed25519 key pair
// made fresh at every start, whose public half goes into endpoints.json
// ("updatePublicKey") and whose secret half never leaves the process. It
// signs update packages the way the release tooling does (minisign, the
// file's BLAKE2b-512 digest signed, "ED"), so the client's whole update
// road runs against this server.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::test_endpoints {

class ReleaseSigner {
 public:
  // Errors: "testEndpoints.tlsFailed" with OpenSSL's reason.
  static Result<std::shared_ptr<ReleaseSigner>> make();
  ~ReleaseSigner();
  ReleaseSigner(const ReleaseSigner&) = delete;
  ReleaseSigner& operator=(const ReleaseSigner&) = delete;

  // Base64 of the minisign public key file, as the client is given it.
  const std::string& public_key() const { return public_key_; }
  // Base64 of the minisign signature file of `bytes`, the file named
  // `file_name` in its trusted comment.
  std::string sign(std::string_view bytes, std::string_view file_name) const;

 private:
  struct Key;
  explicit ReleaseSigner(std::unique_ptr<Key> key);
  std::string raw_sign(std::string_view message) const;

  std::unique_ptr<Key> key_;
  std::string key_id_;
  std::string public_key_;
};

}  // namespace qm::test_endpoints
