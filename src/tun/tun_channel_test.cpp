// The encrypted channel against the stand-in TUN service, one fault at a time.

#include "tun/tun_channel.h"

#include <gtest/gtest.h>

#include "base/messages.h"
#include "platform/tcp.h"
#include "testing/tun_standin.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class TunChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    service.installed();
    // A fatal failure here makes the test framework skip the test body, so no test runs against a
    // service that did not start.
    ASSERT_TRUE(service.start());
  }
  Result<TunResponse> status() {
    return service.client()->request(service.key(), tun_action(TunActionKind::kStatus), kTunShortTimeouts);
  }
  test::TunStandin service;
};

TEST_F(TunChannel, AnswersAStatusWithTheServiceDigests) {
  Result<TunResponse> reply = status();
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->protocol, kTunProtocolVersion);
  // The id is the request's own, echoed: 16 random bytes written as 32 hex digits.
  EXPECT_EQ(reply->id.size(), 32u);
  EXPECT_FALSE(reply->running);
  // Both digests must be present before the next line looks into one; a SHA-256 is 32 bytes, hence
  // 64 hex digits.
  ASSERT_TRUE(reply->core_sha256 && reply->helper_sha256);
  EXPECT_EQ(reply->core_sha256->size(), 64u);
}

// Runs the faults in the order a reply is checked: arrival, length, decryption, id and protocol,
// then the message's shape. The last four cases are deviations the client must accept.
TEST_F(TunChannel, EveryFaultGivesItsError) {
  struct Case {
    const char* fault;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"close_after_read", kTunEarlyEndText},
      {"never_reply", io_error_text(ETIMEDOUT)},
      {"length_27", "native.tunMessageLengthInvalid"},
      {"length_over", "native.tunMessageLengthInvalid"},
      {"wrong_aad", "native.tunAuthFailed"},
      {"wrong_key", "native.tunAuthFailed"},
      {"uppercase_id", "native.tunServiceMismatch"},
      {"protocol_3", "native.tunServiceMismatch"},
      {"running_missing", "native.tunMessageInvalid"},
      {"running_number", "native.tunMessageInvalid"},
      {"duplicate_member", "native.tunMessageInvalid"},
      {"trailing_bytes", "native.tunMessageInvalid"},
      {"extra_member", ""},
      {"session_null", ""},
      {"digests_uppercase", ""},
      {"digests_missing", ""},
  };
  for (const Case& c : cases) {
    // The same service runs through the whole table; only its behaviour changes between exchanges,
    // and every exchange opens a new connection.
    service.set_behaviour(Json{{"fault", c.fault}});
    Result<TunResponse> reply = status();
    // EXPECT lets the remaining cases run after a mismatch, and the fault's name says which one
    // failed.
    EXPECT_EQ(reply ? "" : reply.error().key, c.error) << c.fault;
  }
}

TEST_F(TunChannel, DrippingServiceEndsAtTheOverallDeadline) {
  // One byte every 300 ms never trips the 4 s read time-out, but the reply
  // of about 500 bytes would take minutes: the exchange's own deadline
  // (1 + 2 + 4 s with the short set) ends it.
  service.set_behaviour(Json{{"fault", "drip"}, {"drip_interval_ms", 300}});
  // About 23 bytes fit into 7 s at this pace. wait_ms shortens the last wait to what is left, so
  // the overall deadline shows up as the same ETIMEDOUT text as a silent service.
  Result<TunResponse> reply = status();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().key, io_error_text(ETIMEDOUT));
}

TEST_F(TunChannel, ErrorMemberIsLeftToTheCallerOrMadeTheErrorByTheDefaultForm) {
  service.set_behaviour(Json{{"fault", "error_empty"}});
  Result<TunResponse> reply = status();
  // The client's own request succeeds although the reply carries an error; only the default form,
  // below, turns the member into a failure, because it tests for presence and not for content.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, std::optional<std::string>(""));
  Result<TunResponse> defaulted =
      tun_service_request_default(*service.client(), service.key(), tun_action(TunActionKind::kStatus));
  ASSERT_FALSE(defaulted);
  EXPECT_EQ(defaulted.error().key, "");
}

TEST_F(TunChannel, RefusesWhatTheServiceCannotUse) {
  TunKey other = service.key();
  other[3] ^= 1;
  EXPECT_EQ(service.client()->request(other, tun_action(TunActionKind::kStatus), kTunShortTimeouts).error().key,
            kTunEarlyEndText);

  TunAction start = tun_action(TunActionKind::kStart, "s");
  // The blob alone is as long as the limit, so the JSON around it pushes the request over. The
  // client refuses it itself, before sending anything.
  start.config = Json{{"blob", std::string(kMaxTunRequestJson, 'x')}};
  EXPECT_EQ(service.client()->request(service.key(), start, kTunShortTimeouts).error().key,
            "native.tunRequestTooLarge");

  // A request stamped far from the service's clock (here: before 1970,
  // sent as 0) is refused as a possible replay, and changes nothing.
  EncryptedTunClient stale(service.port(), [] { return std::chrono::system_clock::time_point(-10s); });
  Result<TunResponse> refused = stale.request(service.key(), tun_action(TunActionKind::kArm, "s"), kTunShortTimeouts);
  // The refusal comes as a well-formed reply with an error member, so the exchange itself counts
  // as a success.
  ASSERT_TRUE(refused) << refused.error().describe();
  EXPECT_EQ(refused->error, "tun.requestRefused");
  EXPECT_FALSE(refused->blocking);
}

TEST(TunChannelNoService, NothingListeningIsNotRunning) {
  std::uint16_t port = platform::pick_free_loopback_port().value();
  EncryptedTunClient client(port);
  // The connect fails before anything is sealed, so the key plays no part in the result.
  EXPECT_EQ(client.request(TunKey{}, tun_action(TunActionKind::kStatus), kTunShortTimeouts).error().key,
            "native.tunServiceNotRunning");
}

}  // namespace
}  // namespace qm
