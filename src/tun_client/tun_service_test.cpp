#include "tun_client/tun_service.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/tcp.h"
#include "testing/temp_dir.h"
#include "testing/tun_standin.h"
#include "tun_client/tun_channel.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Builds the array as text, so that values no key byte can hold, such as 256 or -1, can be written
// too. key_array(3) gives [7,7,7].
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
  // The refused records differ from the valid one in a single respect, with counts and values just
  // past the edge: 31 numbers, 256, -1. The huge file is refused for its size before any parsing,
  // as 10000 bytes exceed the 4096 the reader takes.
  const Case cases[] = {
      {"valid", "{\"key\":" + key_array(32) + "}", ""},
      {"valid with a line break after it", "{\"key\":" + key_array(32) + "}\n", ""},
      {"31 bytes", "{\"key\":" + key_array(31) + "}", "native.tunCredentialsCorrupt"},
      {"byte over 255", "{\"key\":" + key_array(32, 256) + "}", "native.tunCredentialsCorrupt"},
      {"negative byte", "{\"key\":" + key_array(32, -1) + "}", "native.tunCredentialsCorrupt"},
      {"extra member", "{\"key\":" + key_array(32) + ",\"x\":1}", "native.tunCredentialsCorrupt"},
      {"repeated member", "{\"key\":" + key_array(32) + ",\"key\":" + key_array(32) + "}",
       "native.tunCredentialsCorrupt"},
      {"text after the object", "{\"key\":" + key_array(32) + "} x", "native.tunCredentialsCorrupt"},
      {"no key", "{}", "native.tunCredentialsCorrupt"},
      {"huge", std::string(10000, ' '), "native.tunCredentialsCorrupt"},
  };
  for (const Case& c : cases) {
    // Each case writes over the same file, which also shows that nothing is remembered from the
    // read before.
    test::write_file(dir / "tun-service.json", c.text);
    Result<TunKey> key = read_tun_credentials(dir / "tun-service.json");
    EXPECT_EQ(key ? "" : key.error().key, c.error) << c.name;
  }
  EXPECT_EQ(read_tun_credentials(dir / "missing.json").error().key, "native.tunServiceNotInstalled");

  TunKey key = new_service_key();
  // The directory "sub" does not exist yet, so the writer has to create it; its mode is checked
  // below along with the file's.
  ASSERT_TRUE(write_tun_credentials(dir / "sub" / "tun-service.json", key));
  EXPECT_EQ(read_tun_credentials(dir / "sub" / "tun-service.json").value(), key);
  EXPECT_EQ(test::mode_of(dir / "sub" / "tun-service.json"), 0600u);
  EXPECT_EQ(test::mode_of(dir / "sub"), 0700u);
}

// The service refuses with a message's text form; the client reads the same
// key and values back, and the error's text is the member's text exactly.
TEST(ServiceReplyError, ReadsTheMessageTheServiceWrote) {
  // The first error has no values, so its text is the bare key and takes the plain-text path. The
  // last holds a value that is itself the text of a message record; it must come back as a string
  // and not be unpacked.
  const Error written[] = {
      Error{"native.connectionBusy", {}, {}},
      Error{"native.coreListenTimeout", {}, {{"seconds", Json(10)}, {"port", Json(7890)}}},
      Error{"native.systemProxyApplyFailed", {},
            {{"error", Json(R"({"key":"native.proxyPortUnavailable","values":{"port":1}})")}}},
  };
  for (const Error& error : written) {
    Error back = service_reply_error(error.text());
    EXPECT_EQ(back.key, error.key);
    // Comparing the texts covers the values as well, since they are part of the text form.
    EXPECT_EQ(back.text(), error.text());
    EXPECT_TRUE(back.detail.empty());
  }
}

TEST(ServiceReplyError, TextsThatAreNoMessageRecordStayTheKey) {
  // The texts leave the parser at different points. Two words-only texts and the empty one lack
  // the opening {"key":, and the cut-off one has it but does not parse. The others parse but have
  // one member, three members, empty values, an array for values, or a number for the key.
  for (std::string_view text : {std::string_view("native.connectCancelled"), std::string_view("Permission denied"),
                                std::string_view(R"({"key":"k"})"), std::string_view(R"({"key":"k","values":{}})"),
                                std::string_view(R"({"key":"k","values":[1]})"), std::string_view(R"({"key":1,"values":{"a":1}})"),
                                std::string_view(R"({"key":"k","values":{"a":1},"x":2})"), std::string_view("{\"key\":"),
                                std::string_view("")}) {
    Error error = service_reply_error(text);
    EXPECT_EQ(error.key, text);
    EXPECT_TRUE(error.values.empty()) << text;
    EXPECT_EQ(error.text(), text);
  }
}

TEST(TunVersion, DigestsMustMatchByteForByte) {
  std::optional<SidecarDigests> expected = SidecarDigests{std::string(64, 'a'), std::string(64, 'b')};
  // Passing nullopt stands for a reply that lacks that digest.
  auto reply = [](std::optional<std::string> core, std::optional<std::string> helper) {
    TunResponse r;
    r.core_sha256 = std::move(core);
    r.helper_sha256 = std::move(helper);
    return r;
  };
  EXPECT_FALSE(is_tun_service_outdated(reply(std::string(64, 'a'), std::string(64, 'b')), expected));
  // The same digits in upper case count as a difference, because the digests are compared as text.
  EXPECT_TRUE(is_tun_service_outdated(reply(std::string(64, 'A'), std::string(64, 'b')), expected));
  EXPECT_TRUE(is_tun_service_outdated(reply(std::string(64, 'a'), std::nullopt), expected));
  EXPECT_TRUE(is_tun_service_outdated(reply(std::nullopt, std::string(64, 'b')), expected));
  // Without expected digests there is nothing to differ from, so even a reply with no digests is
  // current.
  EXPECT_FALSE(is_tun_service_outdated(reply(std::nullopt, std::nullopt), std::nullopt));
  // The test binary has no sidecars beside it: nothing is expected.
  EXPECT_FALSE(expected_sidecar_hashes());
}

TEST(TunOperationLock, OneHolderAndNoWaiting) {
  Result<TunOperationLock> first = lock_tun_service();
  ASSERT_TRUE(first);
  // The lock is not recursive: a second try on the holder's own thread fails like any other.
  EXPECT_EQ(lock_tun_service().error().key, "native.tunServiceBusyConnectLater");
  // The try from another thread must return at once; if it waited for the lock, get() would hang
  // here, as first is still held.
  EXPECT_EQ(std::async(std::launch::async, [] { return lock_tun_service().has_value(); }).get(), false);
  { TunOperationLock released = std::move(*first); }
  // Succeeds although first is still in scope, since the move emptied it and the block's end
  // released the lock. The temporary gives the lock back at once, leaving it free for other tests.
  EXPECT_TRUE(lock_tun_service());
}

TEST(TunOperations, StatusAgainstTheStandin) {
  test::TunStandin service;
  auto client = service.client();
  // Asked before installed(), so there is no key file and the call ends without an exchange.
  TunServiceStatus missing = read_tun_service_status(*client, service.client_key_file());
  EXPECT_EQ(missing, (TunServiceStatus{false, false, false, "native.tunServiceNotInstalled"}));

  service.installed();
  // Now the key file can be read but nothing listens, so the failure moves on to the connect.
  TunServiceStatus stopped = read_tun_service_status(*client, service.client_key_file());
  EXPECT_EQ(stopped, (TunServiceStatus{false, false, false, "native.tunServiceNotRunning"}));
  EXPECT_TRUE(wait_tun_session_released(*client, service.client_key_file())) << "an unreachable service holds nothing";

  ASSERT_TRUE(service.start());
  EXPECT_EQ(read_tun_service_status(*client, service.client_key_file()),
            (TunServiceStatus{true, false, false, "native.tunServiceReady"}));
  EXPECT_EQ(serialize_tun_service_status({true, false, false, "native.tunServiceReady"}),
            Json({{"ready", true}, {"running", false}, {"outdated", false}, {"message", "native.tunServiceReady"}}));

  // The version check inside passes because this binary expects no digests.
  ASSERT_TRUE(request_protect_switch(*client, service.client_key_file()));
  Result<TunResponse> after = tun_service_status_request(*client, service.client_key_file());
  ASSERT_TRUE(after);
  // The status after the switch still reports blocking, so the service has kept the state and not
  // merely confirmed it.
  EXPECT_TRUE(after->blocking);

  service.set_behaviour(Json{{"fault", "error_empty"}, {"fault_actions", {"status"}}});
  Result<TunResponse> with_error = tun_service_status_request(*client, service.client_key_file());
  ASSERT_TRUE(with_error) << "the quick status hands the reply over as it came";
  EXPECT_EQ(with_error->error, std::optional<std::string>(""));
  // The same reply goes through the default form here, which makes the empty error a failure; its
  // empty text becomes the message.
  EXPECT_EQ(read_tun_service_status(*client, service.client_key_file()).message, "");
}

TEST(TunOperations, ReleaseWaitEndsWithTheSessionOrGivesUp) {
  test::TunStandin service;
  service.installed();
  ASSERT_TRUE(service.start());
  auto client = service.client();
  TunAction start = tun_action(TunActionKind::kStart, "older");
  // The braces around "outbounds" make an array holding one object; with one pair fewer it would
  // be a plain object.
  start.config = Json{{"inbounds", Json::array()}, {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
  ASSERT_TRUE(tun_service_request_default(*client, service.key(), start));
  // Asks at about 0, 100, 200 and 300 ms, and gives up at the first answer that comes once 300 ms
  // have passed.
  EXPECT_EQ(wait_tun_session_released(*client, service.client_key_file(), 300ms, 100ms).error().key,
            "native.tunSessionExists");
  // Names the session that was started above, so that the next wait finds no running core.
  ASSERT_TRUE(tun_service_request_default(*client, service.key(), tun_action(TunActionKind::kStop, "older")));
  EXPECT_TRUE(wait_tun_session_released(*client, service.client_key_file(), 300ms, 100ms));

  // A reply that does not open proves nothing about the session.
  service.set_behaviour(Json{{"fault", "wrong_key"}});
  // The session has already been stopped, yet the wait must not report a release it could not
  // read; it returns the first exchange's error without trying again.
  EXPECT_EQ(wait_tun_session_released(*client, service.client_key_file(), 300ms, 100ms).error().key,
            "native.tunAuthFailed");
}

}  // namespace
}  // namespace qm
