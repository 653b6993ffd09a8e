/*
 * Checks the key file reader, the default client and the protect-switch sequence without a real
 * service. Key files are written to a temporary directory and read back through the public
 * functions, while a scripted fake takes the service's place and records the actions it receives.
 */
#include "tun/tun_service.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/tun_service_fake.h"

namespace qm {
namespace {

// Builds the JSON text by hand so that wrong counts and values can be written too: key_array(3)
// gives "[7,7,7]".
std::string key_array(int count, int value = 7) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(TunCredentials, ReadsOnlyTheExactRecord) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // Each bad record differs from the valid one in a single respect, so a failure points at one
  // check: the count, a value's range or sign, the member set, or the JSON itself.
  const Case cases[] = {
      {"valid", "{\"key\":" + key_array(32) + "}", ""},
      {"31 bytes", "{\"key\":" + key_array(31) + "}", "native.tunCredentialsCorrupt"},
      {"byte over 255", "{\"key\":" + key_array(32, 256) + "}", "native.tunCredentialsCorrupt"},
      {"negative byte", "{\"key\":" + key_array(32, -1) + "}", "native.tunCredentialsCorrupt"},
      {"extra member", "{\"key\":" + key_array(32) + ",\"x\":1}", "native.tunCredentialsCorrupt"},
      {"repeated member", "{\"key\":" + key_array(32) + ",\"key\":" + key_array(32) + "}",
       "native.tunCredentialsCorrupt"},
      {"no key", "{}", "native.tunCredentialsCorrupt"},
      {"not JSON", "key", "native.tunCredentialsCorrupt"},
  };
  for (const Case& c : cases) {
    // Each case replaces the file of the one before.
    test::write_file(dir / "tun-service.json", c.text);
    Result<TunKey> key = read_tun_credentials(dir / "tun-service.json");
    EXPECT_EQ(key ? "" : key.error().key, c.error) << c.name;
  }
  // A missing file must stay distinct from a damaged one.
  EXPECT_EQ(read_tun_credentials(dir / "missing.json").error().key, "native.tunServiceNotInstalled");
}

TEST(TunService, DefaultClientFindsNoService) {
  TunKey key{};
  Result<TunResponse> reply =
      make_tun_service_client()->request(key, tun_action(TunActionKind::kStatus), kTunShortTimeouts);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().key, "native.tunServiceNotRunning");
}

TEST(TunService, ProtectSwitchNeedsBlockingAndTheOperationLockIsExclusive) {
  test::TempDir dir;
  TunKey key{};
  key[0] = 9;
  // The file and the first fake share this key, so requests made through the file are accepted.
  ASSERT_TRUE(write_tun_credentials(dir / "tun-service.json", key));
  FakeTunService fake(key);
  EXPECT_TRUE(request_protect_switch(fake, dir / "tun-service.json"));
  EXPECT_TRUE(fake.state().blocking);
  // Pins the order: the status query comes before the switch.
  EXPECT_EQ(fake.actions(), (std::vector<std::string>{"status", "protect_switch"}));

  // Only the switch is made to fail; the service's text must reach the caller as the error key,
  // not as "operation incomplete".
  fake.reply_error_next(TunActionKind::kProtectSwitch, "native.tunSessionExists");
  EXPECT_EQ(request_protect_switch(fake, dir / "tun-service.json").error().key, "native.tunSessionExists");

  // This fake holds another key than the file.
  FakeTunService other_key(TunKey{});
  EXPECT_EQ(request_protect_switch(other_key, dir / "tun-service.json").error().key, "native.tunAuthFailed");

  // The mutex stays locked for as long as `first` lives.
  Result<TunOperationLock> first = lock_tun_service();
  ASSERT_TRUE(first);
  EXPECT_EQ(lock_tun_service().error().key, "native.tunServiceBusyConnectLater");
}

}  // namespace
}  // namespace qm
