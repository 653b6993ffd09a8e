/*
 * Checks two pure steps of advertising a device: turning its alias and fingerprint into Bonjour
 * names, and turning mDNS messages into bytes and back. The long-alias test joins them by passing
 * the generated names to encode. The last test decodes encoded records as well as packets written
 * out byte by byte, so decode is also checked against input that encode did not produce. No
 * sockets are opened.
 */
#include "lan_discovery/bonjour.h"

#include <gtest/gtest.h>

#include "lan_discovery/mdns_message.h"

namespace qm::lan {
namespace {

// Its first eight digits give the "-1a2b3c4d" suffix of the instance and host names; the TXT entry
// carries it whole.
constexpr const char* kPeerFp = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";

TEST(Mdns, NameRules) {
  struct Case {
    std::string alias;
    std::string instance;
  };
  // A dot separates DNS labels and a backslash escapes, so both become "_". Only an alias of
  // nothing but blanks is replaced; the blanks around "Desk" stay.
  const std::vector<Case> cases = {
      {"Living.Room\\PC", "Living_Room_PC-1a2b3c4d"},
      {"   ", "Quenmoor-1a2b3c4d"},
      {" Desk ", " Desk -1a2b3c4d"},
      {"Bücher", "Bücher-1a2b3c4d"},
  };
  for (const Case& c : cases) {
    BonjourNames names = bonjour_names(BonjourParams{c.alias, DeviceType::kLaptop, kPeerFp, 53317});
    EXPECT_EQ(names.instance, c.instance) << c.alias;
    EXPECT_EQ(names.host, "quenmoor-1a2b3c4d.local.");
    EXPECT_EQ(names.txt, (std::vector<std::string>{std::string("fp=") + kPeerFp, "alias=" + c.alias, "type=laptop",
                                                    "proto=https", "v=2"}));
  }
}

TEST(Mdns, LongAliasesAreCutOnCharacterBoundaries) {
  std::string alias;
  for (int i = 0; i < 64; ++i) alias += "\xE5\x90\x8D";  // 64 three-byte characters
  BonjourNames names = bonjour_names(BonjourParams{alias, DeviceType::kDesktop, kPeerFp, 1});
  EXPECT_LE(names.instance.size(), 63u);
  // A DNS label holds at most 63 bytes. The suffix takes 9, leaving 54 for the alias, which is 18
  // characters of three bytes.
  EXPECT_EQ(names.instance.size(), 54u + 9u);  // 18 whole characters, then "-1a2b3c4d"
  EXPECT_LE(names.txt[1].size(), 255u);
  // The 6 is the length of "alias=". The rest must divide by three, or a character was split.
  EXPECT_EQ((names.txt[1].size() - 6) % 3, 0u);
  mdns::Message m;
  m.response = true;
  m.records.push_back(mdns::Record{names.instance + "._localsend._tcp.local.", mdns::kTxt, 120, true, {}, 0, names.txt, {}});
  EXPECT_FALSE(mdns::encode(m).empty());
}

TEST(Mdns, MessagesRoundTripAndFollowCompression) {
  mdns::Message m;
  m.id = 0;
  m.response = true;
  m.records = {
      {"_localsend._tcp.local.", mdns::kPtr, 120, false, "A B-1a2b3c4d._localsend._tcp.local.", 0, {}, {}},
      {"A B-1a2b3c4d._localsend._tcp.local.", mdns::kSrv, 120, true, "quenmoor-1a2b3c4d.local.", 53317, {}, {}},
      {"A B-1a2b3c4d._localsend._tcp.local.", mdns::kTxt, 120, true, {}, 0, {"fp=x", "v=2"}, {}},
      {"quenmoor-1a2b3c4d.local.", mdns::kA, 120, true, {}, 0, {}, "10.77.0.2"},
  };
  std::optional<mdns::Message> back = mdns::decode(mdns::encode(m));
  ASSERT_TRUE(back);
  // The checks below index into records, so a wrong count has to end the test here.
  ASSERT_EQ(back->records.size(), 4u);
  EXPECT_EQ(back->records[0].target, "A B-1a2b3c4d._localsend._tcp.local.");
  EXPECT_EQ(back->records[1].port, 53317);
  EXPECT_EQ(back->records[2].txt, (std::vector<std::string>{"fp=x", "v=2"}));
  EXPECT_EQ(back->records[3].address, "10.77.0.2");
  EXPECT_TRUE(back->records[1].cache_flush);

  // A compressed name: "local." written once, then pointed at.
  std::string bytes("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  bytes += std::string("\x01" "h" "\x05" "local" "\x00", 9);
  // Type A, class IN with the cache-flush bit, a TTL of 0x78 = 120 seconds, then four data bytes
  // for 10.0.0.1.
  bytes += std::string("\x00\x01\x80\x01\x00\x00\x00\x78\x00\x04\x0a\x00\x00\x01", 14);
  std::optional<mdns::Message> a = mdns::decode(bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->records[0].name, "h.local.");
  // A pointer loop and a cut message are refused, not followed forever.
  std::string loop("\x00\x00\x84\x00\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01", 18);
  // The header fills bytes 0 to 11, so the pointer C0 0C stands at offset 12 and points to offset
  // 12, itself.
  EXPECT_FALSE(mdns::decode(loop));
  // Two of the four address bytes are gone while the record still declares a length of four.
  EXPECT_FALSE(mdns::decode(bytes.substr(0, bytes.size() - 2)));
  EXPECT_TRUE(mdns::same_name("A.Local.", "a.local."));
}

}  // namespace
}  // namespace qm::lan
