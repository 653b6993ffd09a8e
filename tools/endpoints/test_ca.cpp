/*
 * Makes a throwaway certificate authority and the certificates it signs, using OpenSSL in memory.
 * make_test_ca creates the CA and the loopback server certificate and returns them as PEM text;
 * issue_host_certificate later reads that text back to sign a certificate for another host name.
 * Both go through new_certificate, add_extension and X509_sign in that order, because the
 * signature covers everything set before it. write_test_ca puts the parts other programs need on
 * disk.
 */
#include "test_ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/unique_fd.h"
#include "platform/fd_write.h"

namespace qm::test_endpoints {
namespace {

// The free function is a template argument, so the deleter holds no state and these pointers are
// as small as raw ones.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long kDaySeconds = 24 * 60 * 60;

// Reports the oldest error in OpenSSL's per-thread queue, or "unknown error" if it is empty. The
// queue is then cleared, so that leftovers do not show up as the cause of a later failure on this
// thread.
std::unexpected<Error> tls_error(std::string_view step) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fail("testEndpoints.tlsFailed", std::string(step) + ": " + text);
}

Status add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from these certificates: "hash" uses the subject's public key, and
  // "keyid" copies the key identifier of the issuer. For the self-signed CA both are the same
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return tls_error(std::string("extension ") + value);
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ours is freed whether or not it succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) return tls_error("add extension");
  return {};
}

// A certificate for `key` named `common_name`, not yet signed. `issuer` null
// means self-issued.
Result<CertPtr> new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer) {
  CertPtr cert(X509_new());
  if (!cert) return tls_error("X509_new");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
  // 64 random bits with the top bit forced to 1, so the serial is never zero and certificates from
  // the same issuer get different ones in practice.
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return tls_error("serial number");
  }
  // Valid from a day ago to 30 days ahead, so a client whose clock runs a few hours behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDaySeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * kDaySeconds);
  // Points into the certificate, which keeps ownership; it must not be freed. The entries are
  // added before the issuer name is set, since a self-issued certificate copies this name.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quenmoor tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), key) != 1) return tls_error("set public key");
  return cert;
}

// Runs `write` against a memory BIO and returns what it wrote. The data pointer belongs to the
// BIO, so the bytes are copied into a string before the BIO is freed.
Result<std::string> pem_of(const auto& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return tls_error("PEM encoding");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.valid()) return fail("testEndpoints.writeFailed", path.string() + ": " + std::strerror(errno));
  // The mode given to open() is narrowed by the umask and ignored for a file that already exists.
  // Setting it here, before the first byte is written, keeps a private key from landing in a file
  // with wider permissions.
  if (::fchmod(file.get(), mode) != 0) return fail("testEndpoints.writeFailed", path.string() + ": " + std::strerror(errno));
  platform::WriteAllOutcome written = platform::write_all(file.get(), bytes);
  if (!written.complete(bytes)) {
    // A short write that carries no error code is reported as EIO.
    return fail("testEndpoints.writeFailed", path.string() + ": " + std::strerror(written.error != 0 ? written.error : EIO));
  }
  return {};
}

}  // namespace

Result<TestCa> make_test_ca() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return tls_error("key generation");

  ASSIGN_OR_RETURN(CertPtr ca, new_certificate(ca_key.get(), "Quenmoor Test CA", nullptr));
  // pathlen:0 lets this CA sign end certificates but no further CAs.
  RETURN_IF_ERROR(add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  RETURN_IF_ERROR(add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // Must be present before the server certificate is built: its "keyid:always" extension copies
  // this identifier and fails without it.
  RETURN_IF_ERROR(add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash"));
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) return tls_error("sign CA");

  ASSIGN_OR_RETURN(CertPtr server, new_certificate(server_key.get(), "127.0.0.1", ca.get()));
  RETURN_IF_ERROR(add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE"));
  RETURN_IF_ERROR(add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature"));
  RETURN_IF_ERROR(add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth"));
  RETURN_IF_ERROR(add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always"));
  // Clients match the address or name they connect to against this list, so it holds both loopback
  // addresses and localhost; the common name alone would cover only one of them.
  RETURN_IF_ERROR(
      add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"));
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) return tls_error("sign server certificate");

  TestCa out;
  ASSIGN_OR_RETURN(out.ca_cert_pem, pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); }));
  ASSIGN_OR_RETURN(out.server_cert_pem, pem_of([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); }));
  // The null cipher leaves the key unencrypted in the PEM text, so it can be read back without a
  // passphrase.
  ASSIGN_OR_RETURN(out.server_key_pem, pem_of([&](BIO* b) {
                     return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                   }));
  ASSIGN_OR_RETURN(out.ca_key_pem, pem_of([&](BIO* b) {
                     return PEM_write_bio_PrivateKey(b, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                   }));
  return out;
}

// Signs a certificate for `host` with the CA from make_test_ca, reusing the server's key instead
// of generating one. The result holds only that certificate, not the CA's; a client needs the CA
// certificate in its trust store.
Result<std::string> issue_host_certificate(const TestCa& ca, std::string_view host) {
  bool valid = !host.empty() && host.size() <= 253;
  for (char c : host) {
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
  }
  if (!valid) return fail("testEndpoints.tlsFailed", "not a host name");
  auto read_key = [](const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  };
  KeyPtr ca_key = read_key(ca.ca_key_pem);
  KeyPtr server_key = read_key(ca.server_key_pem);
  BioPtr ca_bio(BIO_new_mem_buf(ca.ca_cert_pem.data(), static_cast<int>(ca.ca_cert_pem.size())));
  CertPtr ca_cert(ca_bio ? PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The readers above give null for text that is missing or not valid PEM, so one check here
  // covers both keys and the CA certificate.
  if (!ca_key || !server_key || !ca_cert) return tls_error("read CA");
  std::string name(host);
  ASSIGN_OR_RETURN(CertPtr cert, new_certificate(server_key.get(), name.c_str(), ca_cert.get()));
  RETURN_IF_ERROR(add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  RETURN_IF_ERROR(add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature"));
  RETURN_IF_ERROR(add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth"));
  RETURN_IF_ERROR(add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always"));
  RETURN_IF_ERROR(add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, ("DNS:" + name).c_str()));
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) return tls_error("sign host certificate");
  return pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

// Writes the server key with owner-only access and the two certificates readable by everyone,
// stopping at the first failure. The CA's private key is not written, so it stays in the TestCa in
// memory.
Result<TestCaFiles> write_test_ca(const TestCa& ca, const std::filesystem::path& dir) {
  TestCaFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  RETURN_IF_ERROR(write_file(files.server_key, ca.server_key_pem, 0600));
  RETURN_IF_ERROR(write_file(files.ca_cert, ca.ca_cert_pem, 0644));
  RETURN_IF_ERROR(write_file(files.server_cert, ca.server_cert_pem, 0644));
  return files;
}

}  // namespace qm::test_endpoints
