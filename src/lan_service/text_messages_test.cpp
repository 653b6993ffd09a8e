/*
 * Covers the rules for text messages, the history record made from one, UUID text, the wording and
 * keys of errors, and the quota on incoming texts. The quota takes the current time as an
 * argument, so its tests move through the window by adding to a fixed t0 and never sleep. Each
 * quota test, and each round of its loop, starts with a fresh TextQuota, so no count carries over.
 */
#include "lan_base/text_messages.h"

#include <gtest/gtest.h>

#include "lan_base/lan_error.h"
#include "lan_service/text_quota.h"
#include "lan_service/uuid.h"
#include "platform/random.h"

namespace qm::lan {
namespace {

TEST(TextMessages, RulesTable) {
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // The first two rows sit on either side of the limit: 65535 + 1 = 65536 bytes pass and 65537
  // fail. The row with NUL gives its length of 3, as the literal would otherwise be cut at the
  // NUL. White space alone is refused, Unicode spaces included, but is allowed around a word.
  const std::vector<Case> cases = {
      {"65536 bytes", std::string(65535, 'a') + "b", true},
      {"65537 bytes", std::string(65537, 'a'), false},
      {"spaces, tabs, line breaks", " \t\r\n ", false},
      {"ideographic spaces only", "\xE3\x80\x80\xE3\x80\x80", false},
      {"NUL inside", std::string("a\0b", 3), false},
      {"word in spaces", "  hi  ", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    LanStatus checked = is_valid_text_message(c.text);
    EXPECT_EQ(static_cast<bool>(checked), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, LanErrorKind::kInvalidText);
    }
  }
}

// The text is two characters but three bytes, as the accented letter takes two in UTF-8, and size
// reports the bytes. In the JSON an absent save path is written as null, while the unused names
// stay empty strings.
TEST(TextMessages, HistoryRecordCountsBytes) {
  HistoryRecord r = text_history_record("id", "send", "peer", "h\xC3\xA9", 7);
  EXPECT_EQ(r.size, 3u);
  EXPECT_EQ(r.state, "COMPLETED");
  EXPECT_EQ(r.file_name, "");
  EXPECT_EQ(r.peer_fingerprint, "");
  EXPECT_EQ(r.save_path, std::nullopt);
  EXPECT_EQ(write_json(r), "{\"id\":\"id\",\"direction\":\"send\",\"peerAlias\":\"peer\",\"peerFingerprint\":\"\","
                           "\"fileName\":\"\",\"size\":3,\"state\":\"COMPLETED\",\"finishedAt\":7,\"savePath\":null,"
                           "\"text\":\"h\xC3\xA9\"}");
}

TEST(Uuid, NewIdsAreVersion4AndEveryStandardFormReads) {
  std::string id = platform::random_uuid();
  EXPECT_EQ(id.size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters come before it),
  // where a UUID holds its version.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(is_uuid_text(id));
  EXPECT_NE(platform::random_uuid(), id);
  // Upper case, no hyphens, braces and the urn:uuid: prefix are all read.
  for (std::string ok : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_TRUE(is_uuid_text(ok)) << ok;
  }
  // In order: empty, last group missing, wrong separator, a digit that is not hexadecimal, and a
  // brace that is never closed.
  for (std::string bad : {"", "67e55044-10b1-426f-9247", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

// Lets a case name only the fields it needs; the others stay empty.
LanError err(LanErrorKind kind, std::string text = {}, std::string expected = {}, std::string actual = {}) {
  return LanError{kind, std::move(text), std::move(expected), std::move(actual)};
}

TEST(LanErrors, DisplayTextsAndKeys) {
  EXPECT_EQ(err(LanErrorKind::kChecksumMismatch, "", "abc", "def").display(), "checksum mismatch: expected abc, got def");
  EXPECT_EQ(err(LanErrorKind::kRejected).display(), "the peer refused the transfer");
  EXPECT_EQ(err(LanErrorKind::kCanceled).display(), "transfer cancelled");
  // With no fingerprint the text still ends in the colon and space.
  EXPECT_EQ(err(LanErrorKind::kUntrusted, "").display(), "device not trusted or fingerprint mismatch: ");
  EXPECT_EQ(err(LanErrorKind::kConfig, "x").debug(), "Config(\"x\")");
  EXPECT_EQ(lan_error_key(err(LanErrorKind::kInvalidText)), "native.lanInvalidText");
  EXPECT_EQ(lan_error_key(err(LanErrorKind::kTextUnsupported)), "native.lanTextUnsupported");
  EXPECT_EQ(lan_error_key(err(LanErrorKind::kUnimplemented)), "native.lanNotImplemented");
  EXPECT_EQ(lan_error_key(err(LanErrorKind::kRejected)), "native.lanRejected");
  // A kind without a message of its own for the user falls back to the general key.
  EXPECT_EQ(lan_error_key(err(LanErrorKind::kSqlite)), "native.lanError");
  EXPECT_EQ(to_error(err(LanErrorKind::kConfig, "x")).detail, "configuration error: x");
}

}  // namespace
}  // namespace qm::lan

namespace qm::lan {
namespace {

// Runs the same steps for both kinds of sender, since each must get the same limits per peer.
TEST(TextQuotaTest, AWindowPerPeerByCountAndBytes) {
  for (Sender sender : {Sender::kPaired, Sender::kUnpaired}) {
    TextQuota quota;
    const auto t0 = TextQuota::Clock::time_point{} + std::chrono::hours(1);
    // Spends the whole count at one instant with small texts, so the refusal that follows comes
    // from the count and not from the bytes.
    for (std::size_t i = 0; i < kTextsPerWindow; ++i) EXPECT_TRUE(quota.admit("a", sender, 10, t0)) << i;
    EXPECT_FALSE(quota.admit("a", sender, 10, t0 + std::chrono::seconds(59)));  // the count is spent
    EXPECT_TRUE(quota.admit("b", sender, 10, t0));                              // another peer has its own
    EXPECT_TRUE(quota.admit("a", sender, 10, t0 + kTextWindow + std::chrono::seconds(1)));  // the window moved on

    // Leaves exactly one byte of the allowance. Two more bytes are refused and one still fits,
    // which would fail if the refused text had been counted.
    EXPECT_TRUE(quota.admit("c", sender, kTextBytesPerWindow - 1, t0));
    EXPECT_FALSE(quota.admit("c", sender, 2, t0));  // refused texts count nothing
    EXPECT_TRUE(quota.admit("c", sender, 1, t0));
  }
}

// Each kind of sender has its own cap on how many peers are tracked at once, and both are filled
// to the last place here.
TEST(TextQuotaTest, EachTableOfPeersIsCapped) {
  for (auto [sender, cap] : {std::pair{Sender::kPaired, kMaxQuotaPeers}, std::pair{Sender::kUnpaired, kMaxUnpairedQuotaPeers}}) {
    TextQuota quota;
    const auto t0 = TextQuota::Clock::time_point{} + std::chrono::hours(1);
    // Asserted rather than expected, as the checks below mean nothing unless the table is full.
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(quota.admit("peer" + std::to_string(i), sender, 1, t0));
    // One second later the earlier texts are still inside the window, so no place has come free
    // for a new peer.
    EXPECT_FALSE(quota.admit("one more", sender, 1, t0 + std::chrono::seconds(1)));
    EXPECT_TRUE(quota.admit("peer0", sender, 1, t0 + std::chrono::seconds(1)));  // known peers go on
    // Once the others' texts left the window, their places are free.
    EXPECT_TRUE(quota.admit("one more", sender, 1, t0 + kTextWindow + std::chrono::seconds(1)));
  }
}

// Strangers with fresh certificates fill their own table only: a paired
// device, even one never counted before, still gets its share.
TEST(TextQuotaTest, UnpairedSendersNeverTakeAPairedDevicesPlace) {
  TextQuota quota;
  const auto t0 = TextQuota::Clock::time_point{} + std::chrono::hours(1);
  // Results are ignored because strangers are refused once their table is full; the loop only has
  // to fill it.
  for (std::size_t i = 0; i < 300; ++i) (void)quota.admit("stranger" + std::to_string(i), Sender::kUnpaired, 1, t0);
  // Shows that the table really is full, without which the paired device's admission would prove
  // nothing.
  EXPECT_FALSE(quota.admit("stranger 301", Sender::kUnpaired, 1, t0));
  EXPECT_TRUE(quota.admit("paired", Sender::kPaired, 1, t0));
}

}  // namespace
}  // namespace qm::lan
