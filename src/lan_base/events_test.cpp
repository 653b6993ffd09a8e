/*
 * Checks where a subscription starts, how an overrun is counted, and the exact JSON of the
 * front-end records. Everything runs on one thread with zero-wait reads, so no result depends on
 * timing. JSON is compared as whole strings, so a renamed, reordered or dropped member fails.
 */
#include "lan_base/events.h"

#include <gtest/gtest.h>

namespace qm::lan {
namespace {

TEST(Events, ReceiversSeeOnlyLaterEventsAndCountWhatTheyLost) {
  EventChannel channel;
  channel.send(devices_event({}));
  EventChannel::Receiver rx = channel.subscribe();
  // The device event went out before subscribing, so the cursor is already past it.
  EXPECT_EQ(rx.try_next(), std::nullopt);
  // The device event took sequence 0, so the loop fills 1 to 300. The 256 slots keep 45 to 300;
  // the cursor at 1 loses 44 events and lands on id 44.
  for (int i = 0; i < 300; ++i) {
    channel.send(LanEvent{LanEventKind::kPair, ApprovalRequest{std::to_string(i), "a", "f", "192.0.2.7"}});
  }
  std::optional<LanEvent> first = rx.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(rx.lost(), 44u);
  EXPECT_EQ(std::get<ApprovalRequest>(first->payload).request_id, "44");
  EXPECT_EQ(first->name(), "lan://pair");
  EXPECT_EQ(first->payload_json(), R"({"requestId":"44","peerAlias":"a","peerFingerprint":"f","peerAddress":"192.0.2.7"})");
}

TEST(Events, FrontEndRecordsWriteEveryMemberInOrder) {
  PeerDevice device{"a", "f", "fe80::1", 1, std::nullopt, false};
  EXPECT_EQ(write_json(device),
            R"({"alias":"a","fingerprint":"f","address":"fe80::1","port":1,"deviceType":null,"trusted":false})");
  IncomingOffer empty{"t", "a", {}, 0, std::nullopt, "f", "::1"};
  EXPECT_EQ(write_json(empty), R"({"taskId":"t","peerAlias":"a","files":[],"totalSize":0,"text":null,)"
                               R"("peerFingerprint":"f","peerAddress":"::1"})");
  // The size is 2^63, one more than a signed 64-bit integer can hold.
  TransferRecord record{"id", TransferDirection::kReceive, "a", "f", "n", 9223372036854775808ull,
                        TransferState::kWaitingApproval, std::nullopt};
  EXPECT_EQ(write_json(record), R"({"id":"id","direction":"receive","peerAlias":"a","peerFingerprint":"f",)"
                                R"("fileName":"n","size":9223372036854775808,"state":"WAITING_APPROVAL","savePath":null})");
  EXPECT_EQ(write_json(TransferProgress{"t", 1, 2, 0, std::nullopt}),
            R"({"taskId":"t","bytesDone":1,"bytesTotal":2,"speedBps":0,"etaSecs":null})");
  EXPECT_EQ(write_json(TrustedDevice{"f", "a", std::nullopt, true}),
            R"({"fingerprint":"f","alias":"a","platform":null,"autoAccept":true})");
}

}  // namespace
}  // namespace qm::lan
