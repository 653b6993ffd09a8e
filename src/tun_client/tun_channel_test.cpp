// The encrypted channel against the stand-in TUN service, one fault at a time.

#include "tun_client/tun_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/messages.h"
#include "platform/tcp.h"
#include "platform/unique_fd.h"
#include "testing/tun_standin.h"
#include "tun_protocol/frame.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class TunChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    service.installed();
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a service
    // that did not start.
    ASSERT_TRUE(service.start());
  }
  // Hands back the Result unchecked, since many tests expect a failure. With the short time-outs
  // one call lasts at most 1 + 4 + 2 = 7 s.
  Result<TunResponse> status() {
    return service.client()->request(service.key(), tun_action(TunActionKind::kStatus), kTunShortTimeouts);
  }
  test::TunStandin service;
};

TEST_F(TunChannel, AnswersAStatusWithTheServiceDigests) {
  Result<TunResponse> reply = status();
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->protocol, kTunProtocolVersion);
  EXPECT_EQ(reply->id.size(), 32u);
  EXPECT_FALSE(reply->running);
  // Both digests are optional in a reply, so they are checked before the dereference below.
  ASSERT_TRUE(reply->core_sha256 && reply->helper_sha256);
  EXPECT_EQ(reply->core_sha256->size(), 64u);
}

TEST_F(TunChannel, EveryFaultGivesItsError) {
  struct Case {
    const char* fault;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"close_after_read", "native.tunServiceConnectionLost"},
      {"never_reply", "native.tunServiceTimeout"},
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
  // One service runs through all the cases, so each case also needs it to have survived the fault
  // before. The length cases sit outside the accepted 28..4,194,304, with 27 just one below the
  // minimum.
  for (const Case& c : cases) {
    service.set_behaviour(Json{{"fault", c.fault}});
    Result<TunResponse> reply = status();
    // An accepted reply is mapped to the empty text, so one comparison covers both kinds of case.
    EXPECT_EQ(reply ? "" : reply.error().key, c.error) << c.fault;
  }
}

TEST_F(TunChannel, DrippingServiceEndsAtTheOverallDeadline) {
  // One byte every 300 ms never trips the 4 s read time-out, but the reply
  // of about 500 bytes would take minutes: the exchange's own deadline
  // (1 + 2 + 4 s with the short set) ends it.
  service.set_behaviour(Json{{"fault", "drip"}, {"drip_interval_ms", 300}});
  Result<TunResponse> reply = status();
  ASSERT_FALSE(reply);
  // At 300 ms a byte only about 23 bytes can arrive within 7 s. The key is the one a silent
  // service gives, so a caller cannot tell the two apart.
  EXPECT_EQ(reply.error().key, "native.tunServiceTimeout");
}

TEST_F(TunChannel, ErrorMemberIsLeftToTheCallerOrMadeTheErrorByTheDefaultForm) {
  service.set_behaviour(Json{{"fault", "error_empty"}});
  Result<TunResponse> reply = status();
  ASSERT_TRUE(reply);
  // Comparing with an optional that holds "" tells a present but empty member from an absent one.
  EXPECT_EQ(reply->error, std::optional<std::string>(""));
  Result<TunResponse> defaulted =
      tun_service_request_default(*service.client(), service.key(), tun_action(TunActionKind::kStatus));
  ASSERT_FALSE(defaulted);
  EXPECT_EQ(defaulted.error().key, "");
}

TEST_F(TunChannel, RefusesWhatTheServiceCannotUse) {
  TunKey other = service.key();
  // Flipping one bit is enough: the service cannot open the request and ends the connection
  // without a reply, which the client sees as a lost connection.
  other[3] ^= 1;
  EXPECT_EQ(service.client()->request(other, tun_action(TunActionKind::kStatus), kTunShortTimeouts).error().key,
            "native.tunServiceConnectionLost");

  TunAction start = tun_action(TunActionKind::kStart, "s");
  // The blob alone is kMaxTunRequestJson characters long, so the JSON around it takes the request
  // over the limit.
  start.config = Json{{"blob", std::string(kMaxTunRequestJson, 'x')}};
  EXPECT_EQ(service.client()->request(service.key(), start, kTunShortTimeouts).error().key,
            "native.tunRequestTooLarge");

  // A request stamped far from the service's clock (here: before 1970,
  // sent as 0) is refused as a possible replay, and changes nothing.
  EncryptedTunClient stale(service.port(), [] { return std::chrono::system_clock::time_point(-10s); });
  Result<TunResponse> refused = stale.request(service.key(), tun_action(TunActionKind::kArm, "s"), kTunShortTimeouts);
  // The refusal travels in a properly sealed reply, so the exchange itself succeeds and the reason
  // is in the reply's error member.
  ASSERT_TRUE(refused) << refused.error().describe();
  EXPECT_EQ(refused->error, "tun.requestRefused");
  EXPECT_FALSE(refused->blocking);
}

// A connection that waits (for the rest of its request, or on a fault that
// holds or drips its reply) must not hold up the next one: the service
// keeps taking connections meanwhile.
TEST_F(TunChannel, AConnectionThatWaitsDoesNotHoldUpTheNext) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Sealed by hand because request() would block until its reply came, while this test must send
  // the request and go on. The time is the current one, as a stamp far from the service's clock is
  // refused.
  std::string arm = seal_tun_frame(service.key(), std::string(kTunNonceBytes, 'n'), kTunRequestAad,
                                   encode_request({std::string(32, 'a'), static_cast<std::uint64_t>(seconds.count()),
                                                   tun_action(TunActionKind::kArm, "s")}))
                        .value();
  struct Case {
    const char* name;
    Json behaviour;
    std::string sent;
  };
  // Limiting the fault to "arm" leaves the status request that follows to be answered normally.
  const Case cases[] = {
      {"half a request prefix", Json::object(), arm.substr(0, 2)},
      {"a reply held back", Json{{"fault", "never_reply"}, {"fault_actions", {"arm"}}}, arm},
      {"a reply dripped", Json{{"fault", "drip"}, {"fault_actions", {"arm"}}, {"drip_interval_ms", 1000}}, arm},
  };
  for (const Case& c : cases) {
    service.set_behaviour(c.behaviour);
    // Lives until the end of the iteration, so the connection is still open while status() runs.
    platform::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(service.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(held.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << c.name;
    ASSERT_EQ(::send(held.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    // Time for the service to take the held connection first.
    std::this_thread::sleep_for(200ms);
    // A service that handled one connection at a time would leave this request to run into its 4 s
    // read time-out.
    Result<TunResponse> reply = status();
    EXPECT_TRUE(reply) << c.name << ": " << (reply ? "" : reply.error().describe());
  }
}

TEST(TunChannelNoService, NothingListeningIsNotRunning) {
  // The port was free a moment ago and nothing here listens on it, so the exchange fails at the
  // connect.
  std::uint16_t port = platform::pick_free_loopback_port().value();
  EncryptedTunClient client(port);
  EXPECT_EQ(client.request(TunKey{}, tun_action(TunActionKind::kStatus), kTunShortTimeouts).error().key,
            "native.tunServiceNotRunning");
}

}  // namespace
}  // namespace qm
