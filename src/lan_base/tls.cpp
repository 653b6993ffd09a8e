/*
 * Gives the device its TLS identity, a self-signed certificate with its key, and builds the server
 * and client contexts that present it. Peers are told apart by the SHA-256 fingerprint of the
 * certificate's DER bytes. The client context can compare it during the handshake, while the
 * server context lets the handshake through and leaves the decision to code that calls
 * peer_certificate_fingerprint afterwards. The identity is loaded or created first, since building
 * a server context needs it.
 */
#include "lan_base/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include <fcntl.h>

#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace qm::lan {

namespace ssl = boost::asio::ssl;

namespace {

// Identity files are a few hundred bytes; a larger file is not ours.
constexpr std::size_t kMaxIdentityFile = 64 * 1024;

// Reports the oldest error in OpenSSL's queue for this thread and clears the rest, so that
// leftovers are not taken for the cause of a later failure.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

// A failed read and an empty file both come back as nothing, which makes the loader create a new
// pair.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxIdentityFile);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// Both are DER: the X.509 certificate and the key as PKCS#8.
struct Generated {
  std::string cert;
  std::string key;
};

// Frees an OpenSSL object at the end of its scope, so the early returns in generate() release what
// was made so far. A copy would free the same pointer twice, so it must not be copied.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};

LanResult<Generated> generate() {
  auto failed = [] {
    return lan_fail(LanErrorKind::kConfig, "could not make a self-signed certificate: " + openssl_error_text());
  };
  Owned<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("P-256")};
  if (!key.p) return failed();
  Owned<X509, X509_free> cert{X509_new()};
  if (!cert.p || !X509_set_version(cert.p, X509_VERSION_3)) return failed();
  std::string serial = platform::random_bytes(16);
  // With the top bit cleared, a first byte of C3 becomes 43. The serial then fits DER's signed
  // integer without an extra leading zero byte.
  serial[0] = static_cast<char>(serial[0] & 0x7f);  // a positive serial number
  Owned<BIGNUM, BN_free> bn{BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                                      static_cast<int>(serial.size()), nullptr)};
  if (!bn.p || !BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(cert.p))) return failed();
  // UTCTime up to 2049, GeneralizedTime from 2050, as RFC 5280 asks.
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.p), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.p), "40960101000000Z")) {
    return failed();
  }
  // The name belongs to the certificate and must not be freed here. Using it as the issuer too is
  // what makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.p);
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Quenmoor"), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(cert.p, name) || !X509_set_pubkey(cert.p, key.p)) {
    return failed();
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.p, cert.p, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> san{
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:quenmoor.local")};
  // Signing comes last because the signature covers the fields and extensions set before it.
  // X509_add_ext adds a copy, so `san` still frees its own.
  if (!san.p || !X509_add_ext(cert.p, san.p, -1) || !X509_sign(cert.p, key.p, EVP_sha256())) return failed();

  Generated out;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.p, &der);
  if (n <= 0) return failed();
  out.cert.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8{EVP_PKEY2PKCS8(key.p)};
  if (!p8.p) return failed();
  // This must be null again: otherwise the next call would write the key into the buffer that was
  // just freed.
  der = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(p8.p, &der);
  if (n <= 0) return failed();
  out.key.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  // Wipes this copy of the private key before its memory is given back.
  OPENSSL_cleanse(der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Returns the 32 raw digest bytes, not hex.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The loader does not parse what it reads, so a damaged file or a key that does not belong to the
// certificate shows up here as kConfig.
LanStatus use_identity(ssl::context& context, const DeviceIdentity& identity) {
  boost::system::error_code ec;
  context.use_certificate(boost::asio::buffer(identity.certificate_der), ssl::context::asn1, ec);
  if (!ec) context.use_private_key(boost::asio::buffer(identity.private_key_der), ssl::context::asn1, ec);
  if (ec) return lan_fail(LanErrorKind::kConfig, ec.message());
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return lan_fail(LanErrorKind::kConfig, openssl_error_text());
  }
  return {};
}

void tls12_and_13_only(ssl::context& context) {
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_3_VERSION);
}

}  // namespace

std::string hex_encode(std::string_view bytes) { return to_hex(bytes); }

// 32 digest bytes give 64 hex digits.
std::string certificate_fingerprint(std::string_view der) { return hex_encode(sha256(der)); }

// Upper and lower case hex count as equal here, whereas the store's is_trusted compares exactly,
// so a fingerprint has to be looked up there in the case it was stored in.
bool same_fingerprint(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

LanResult<DeviceIdentity> load_or_create_device_identity(const std::filesystem::path& dir) {
  std::filesystem::path cert_path = dir / kCertFileName;
  std::filesystem::path key_path = dir / kKeyFileName;
  std::optional<std::string> cert = read_whole(cert_path);
  std::optional<std::string> key = read_whole(key_path);
  // Both files are needed. If one is missing, both are made anew and the fingerprint changes, so
  // peers that remembered the old one see a different device.
  if (cert && key) {
    std::string fingerprint = certificate_fingerprint(*cert);
    return DeviceIdentity{std::move(*cert), std::move(*key), std::move(fingerprint)};
  }
  ASSIGN_OR_RETURN(Generated made, generate());
  // The old certificate goes first and the new one comes last: whatever
  // interrupts this leaves no certificate, so the next open makes a whole
  // new pair instead of pairing a certificate with another key.
  std::error_code removed;
  // A certificate that is not there is not an error for remove, so a first start passes this
  // check.
  std::filesystem::remove(cert_path, removed);
  if (removed) return lan_fail(LanErrorKind::kIo, removed.message());
  if (Status written = atomic_write_file(key_path, made.key); !written) {
    return lan_fail(LanErrorKind::kIo, written.error().describe());
  }
  if (Status written = atomic_write_file(cert_path, made.cert); !written) {
    return lan_fail(LanErrorKind::kIo, written.error().describe());
  }
  std::string fingerprint = certificate_fingerprint(made.cert);
  return DeviceIdentity{std::move(made.cert), std::move(made.key), std::move(fingerprint)};
}

LanResult<TlsContext> build_server_tls(const DeviceIdentity& identity) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls12_and_13_only(*context);
  RETURN_IF_ERROR(use_identity(*context, identity));
  // Ask every client for a certificate, accept whatever it shows: what a
  // client is admitted as is decided by the fingerprint, never by a chain.
  context->set_verify_mode(ssl::verify_peer);
  // verify_peer alone asks for a certificate but does not insist on one: a client without any also
  // completes the handshake, and its fingerprint is then absent.
  context->set_verify_callback([](bool, ssl::verify_context&) { return true; });
  // Without a session id context a resuming client fails the handshake when
  // client certificates are asked for.
  static constexpr unsigned char kSessionContext[] = "quenmoor-lan";
  // The length leaves out the terminating NUL, so the id is 12 bytes.
  SSL_CTX_set_session_id_context(context->native_handle(), kSessionContext, sizeof kSessionContext - 1);
  return context;
}

// Without an expected fingerprint the context accepts whichever certificate the server shows.
// Without an identity it presents none of its own.
LanResult<TlsContext> build_client_tls(const std::optional<std::string>& expected_fingerprint,
                                       const DeviceIdentity* identity) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls12_and_13_only(*context);
  if (identity) RETURN_IF_ERROR(use_identity(*context, *identity));
  context->set_verify_mode(ssl::verify_peer);
  // The callback holds its own copy of the fingerprint because the context can outlive the
  // caller's argument. Its answer replaces OpenSSL's own verdict, which would refuse a self-signed
  // certificate.
  context->set_verify_callback([expected = expected_fingerprint](bool, ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    // Only the leaf names the peer; intermediates are not looked at.
    if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
    if (!expected) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return true;
    }
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    // No leaf, or one that cannot be encoded, leaves `ok` false, so the connection is refused.
    int n = leaf ? i2d_X509(leaf, &der) : -1;
    bool ok = false;
    if (n > 0) {
      ok = same_fingerprint(certificate_fingerprint(std::string_view(reinterpret_cast<char*>(der), n)), *expected);
      OPENSSL_free(der);
    }
    // The stored error has to agree with the return value, since OpenSSL reports it as the verify
    // result of the connection.
    X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_CERT_REJECTED);
    return ok;
  });
  return context;
}

std::optional<std::string> peer_certificate_fingerprint(ssl_st* ssl) {
  // The get0 call lends the certificate without adding a reference, so it is not freed here. It is
  // null when the peer showed none.
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer) return std::nullopt;
  unsigned char* der = nullptr;
  int n = i2d_X509(peer, &der);
  if (n <= 0) return std::nullopt;
  std::string fingerprint = certificate_fingerprint(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return fingerprint;
}

}  // namespace qm::lan
