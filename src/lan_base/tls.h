#pragma once

// The device's TLS identity and the two TLS set-ups built from it.
//
// Identity: "device-cert.der" (a self-signed X.509 v3 certificate, ECDSA
// P-256, ecdsa-with-SHA256, valid 1975-01-01 to 4096-01-01, SAN DNS
// "quenmoor.local") and "device-key.der" (its key, unencrypted PKCS #8) in
// the LAN data directory. The fingerprint is the SHA-256 of the certificate
// DER as 64 lower-case hexadecimal digits. Both files are written with the
// atomic writer (0600); a pair that cannot be read whole is made anew, so a
// half-written pair is never half used.
//
// Server: TLS 1.2 and 1.3, the device certificate, a client certificate
// asked for but not required (LocalSend v2 senders present none); any chain
// is accepted, the handshake proves possession of its key, and routes decide
// by the fingerprint.
// Client: presents the device certificate; accepts the server's leaf only
// when its SHA-256 equals the expected fingerprint (any certificate when none
// is expected); names, dates and chains are not looked at.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan_base/lan_error.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace qm::lan {

inline constexpr std::string_view kCertFileName = "device-cert.der";
inline constexpr std::string_view kKeyFileName = "device-key.der";

struct DeviceIdentity {
  std::string certificate_der;
  std::string private_key_der;  // PKCS #8
  std::string fingerprint;
};

// Reads both files, or makes and writes a new pair when either cannot be
// read. Errors: kConfig "could not make a self-signed certificate: ..." when
// generation fails, or the write's text when the new pair cannot be stored
// (then nothing of it is used).
LanResult<DeviceIdentity> load_or_create_device_identity(const std::filesystem::path& dir);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

// hex_encode of the SHA-256 of `der`.
std::string certificate_fingerprint(std::string_view der);

// Equal fingerprints, ASCII case ignored (peers may write upper case).
bool same_fingerprint(std::string_view a, std::string_view b);

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// Errors: kConfig with the TLS library's text (certificate and key unusable
// or not a pair).
LanResult<TlsContext> build_server_tls(const DeviceIdentity& identity);
LanResult<TlsContext> build_client_tls(const std::optional<std::string>& expected_fingerprint,
                                       const DeviceIdentity* identity);

// The fingerprint of the certificate the peer of `ssl` presented, if any.
std::optional<std::string> peer_certificate_fingerprint(ssl_st* ssl);

// The text of the pinning refusal, as the client's handshake reports it.
inline constexpr std::string_view kPinMismatchText = "the peer's certificate fingerprint does not match";

}  // namespace qm::lan
