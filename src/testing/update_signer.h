#pragma once

// A minisign key pair made for one test, and signatures with it, the way
// the release tooling signs packages: the tests' own key, never a build's.

#include <memory>
#include <string>
#include <string_view>

namespace qm::test {

class UpdateSigner {
 public:
  // `key_id`: the 8-byte id the key and its signatures carry.
  explicit UpdateSigner(std::string key_id);
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // The application's key as a build carries it: base64 of the file.
  std::string public_key() const;

  // Base64 of the signature file of `bytes`: over their BLAKE2b-512 digest
  // ("ED") when `prehash`, else over the bytes ("Ed"); the trusted comment
  // names `file_name` as minisign does.
  std::string sign(std::string_view bytes, bool prehash = true, std::string_view file_name = "quenmoor.tar.gz") const;

 private:
  struct Key;
  std::string raw_sign(std::string_view message) const;
  std::string key_id_;
  std::unique_ptr<Key> key_;
};

}  // namespace qm::test
