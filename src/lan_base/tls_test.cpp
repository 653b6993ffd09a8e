/*
 * Runs the device identity through real files in a temporary directory: made, read again, lost,
 * blocked and damaged. Loading and building TLS are checked as separate steps, because the loader
 * accepts bytes that are no certificate at all and the TLS builders are the ones that refuse them.
 * The fingerprint is the thread through the tests: an unchanged one means the pair was kept, a new
 * one means it was replaced.
 */
#include "lan_base/tls.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

// The length 3 is needed because the text begins with a zero byte; built from the bare literal the
// string would be empty. Byte 0x0f must give "0f", not "f".
TEST(Tls, HexEncodeIsLowerCaseTwoDigitsPerByte) { EXPECT_EQ(hex_encode(std::string("\x00\x0f\xa0", 3)), "000fa0"); }

TEST(Tls, IdentityIsMadeOnceAndKeptPrivate) {
  test::TempDir dir;
  auto first = load_or_create_device_identity(dir.path());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->fingerprint.size(), 64u);
  EXPECT_EQ(first->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->fingerprint, certificate_fingerprint(test::read_file(dir / "device-cert.der")));
  EXPECT_EQ(test::mode_of(dir / "device-key.der"), 0600u);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(first->certificate_der.data());
  // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets the local p.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(first->certificate_der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_EC);
  // X509_get_ext_d2i returns a decoded copy that is freed on its own, while the key above is only
  // borrowed from the certificate and must not be freed.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))), "quenmoor.local");
  GENERAL_NAMES_free(names);
  X509_free(cert);

  auto second = load_or_create_device_identity(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fingerprint, first->fingerprint);

  // A lost key makes a whole new pair: a certificate is never used without
  // its own key.
  std::filesystem::remove(dir / "device-key.der");
  auto third = load_or_create_device_identity(dir.path());
  ASSERT_TRUE(third);
  EXPECT_NE(third->fingerprint, first->fingerprint);
  EXPECT_EQ(third->fingerprint, certificate_fingerprint(test::read_file(dir / "device-cert.der")));
}

TEST(Tls, AnInterruptedRenewalLeavesNoHalfPair) {
  test::TempDir dir;
  ASSERT_TRUE(load_or_create_device_identity(dir.path()));
  // The key cannot be replaced (a folder stands in its place): the renewal
  // fails, and the old certificate is gone rather than left beside a key
  // that is not its own.
  std::filesystem::remove(dir / "device-key.der");
  // The child "x" keeps the folder from being empty, so neither a plain remove nor a rename over
  // it can clear the name for the key.
  std::filesystem::create_directories(dir / "device-key.der" / "x");
  auto failed = load_or_create_device_identity(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LanErrorKind::kIo);
  EXPECT_FALSE(std::filesystem::exists(dir / "device-cert.der"));
  std::filesystem::remove_all(dir / "device-key.der");
  auto renewed = load_or_create_device_identity(dir.path());
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(build_server_tls(*renewed));
}

TEST(Tls, DamagedFilesLoadButCannotBuildTls) {
  test::TempDir dir;
  test::write_file(dir / "device-cert.der", "not der");
  test::write_file(dir / "device-key.der", "not der either");
  auto identity = load_or_create_device_identity(dir.path());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->fingerprint.size(), 64u);
  auto server = build_server_tls(*identity);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind, LanErrorKind::kConfig);
  EXPECT_FALSE(build_client_tls(std::nullopt, &*identity));
  // Both client calls expect no fingerprint, so the identity is the one difference: without it no
  // damaged certificate or key has to be loaded.
  EXPECT_TRUE(build_client_tls(std::nullopt, nullptr));
}

TEST(Tls, FingerprintsCompareWithoutCase) {
  EXPECT_TRUE(same_fingerprint("00ab", "00AB"));
  EXPECT_FALSE(same_fingerprint("00ab", "00ac"));
  EXPECT_FALSE(same_fingerprint("00ab", "00ab0"));
}

}  // namespace
}  // namespace qm::lan
