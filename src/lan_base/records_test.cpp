/*
 * Pins down the JSON form of the records and the rules for reading it. The first test compares
 * written text exactly; a table then runs accepted and refused device bodies through the reader,
 * checking the kind of error and part of its reason. Later tests cover alias cleaning, number
 * limits, trailing text, nesting, the announce datagram and repeated file ids, and the last writes
 * records and reads them back. The tests share no changing state and can run in any order.
 */
#include "lan_base/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::lan {
namespace {

// The records treat a fingerprint as plain text, so other tests make do with "f" or an empty
// string.
constexpr const char* kFp = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";

TEST(Records, OwnDeviceInfoIsWrittenInOrderWithoutNulls) {
  // The model is absent between members that are set, so the expected text shows that it is
  // dropped rather than written as null. A false download is still written, since it is present.
  DeviceInfo info{"Desk", "2.0", std::nullopt, DeviceType::kLaptop, kFp, 53317, PeerProtocol::kHttps, false};
  EXPECT_EQ(write_json(info), std::string("{\"alias\":\"Desk\",\"version\":\"2.0\",\"deviceType\":\"laptop\","
                                          "\"fingerprint\":\"") +
                                  kFp + "\",\"port\":53317,\"protocol\":\"https\",\"download\":false}");
  DeviceInfo bare{"Ünï", "2.0", std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(write_json(bare), "{\"alias\":\"Ünï\",\"version\":\"2.0\",\"fingerprint\":\"x\"}");
  EXPECT_EQ(write_json(FileMetadata{}), "{}");
  // The device's members stay at the top level, with announce after them.
  EXPECT_EQ(write_json(MulticastAnnounce{bare, true}),
            "{\"alias\":\"Ünï\",\"version\":\"2.0\",\"fingerprint\":\"x\",\"announce\":true}");
}

// One row per rule of the reader: the body, whether it reads, and for a
// refusal whether it is a syntax error (400) and a part of the reason.
struct DeviceCase {
  std::string name;
  std::string body;
  bool ok;
  bool syntax = false;
  // Matched as a substring. Left empty, as in the syntax rows, it matches any reason, so those
  // rows test the error kind alone.
  std::string reason = {};
};

TEST(Records, DeviceInfoReaderTable) {
  // Left without its closing brace so that rows can append members; by itself it serves as the
  // "cut short" body.
  const std::string head = R"({"alias":"a","version":"2.0","fingerprint":"f")";
  // Some rows look alike but differ by rule: 1e3 is refused although it equals 1000, because an
  // exponent makes it a float, and deviceType "Phone" reads as unknown while protocol "HTTPS" is
  // refused. The two-item array stops before the required fingerprint in fifth place; the
  // five-item one reaches it.
  const std::vector<DeviceCase> cases = {
      {"minimal", head + "}", true},
      {"any order and white space", " {\"fingerprint\" : \"f\",\n\"version\":\"2\", \"alias\":\"a\"} ", true},
      {"unknown member skipped whole", head + R"(,"extra":{"deep":[1,2,{"x":null}]}})", true},
      {"duplicate field", head + R"(,"alias":"b"})", false, false, "duplicate field `alias`"},
      {"missing fingerprint", R"({"alias":"a","version":"2.0"})", false, false, "missing field `fingerprint`"},
      {"port 65535", head + R"(,"port":65535})", true},
      {"port 65536", head + R"(,"port":65536})", false, false, "port: invalid value: integer `65536`, expected u16"},
      {"port -1", head + R"(,"port":-1})", false, false, "port: invalid value: integer `-1`, expected u16"},
      {"port 1.5", head + R"(,"port":1.5})", false, false, "port: invalid type: floating point"},
      {"port 1e3", head + R"(,"port":1e3})", false, false, "port: invalid type: floating point"},
      {"port null", head + R"(,"port":null})", true},
      {"port as text", head + R"(,"port":"1"})", false, false, "invalid type: string \"1\", expected u16"},
      {"protocol HTTPS", head + R"(,"protocol":"HTTPS"})", false, false, "unknown variant `HTTPS`, expected `http` or `https`"},
      {"protocol null", head + R"(,"protocol":null})", true},
      {"deviceType Phone", head + R"(,"deviceType":"Phone"})", true},
      {"deviceType number", head + R"(,"deviceType":3})", false, false, "expected variant identifier"},
      {"alias number", R"({"alias":1,"version":"2","fingerprint":"f"})", false, false, "alias: invalid type: integer `1`"},
      {"array form", R"(["a","2.0",null,"mobile","f",53320,"http",true])", true},
      {"short array form", R"(["a","2.0"])", false, false, "invalid length 2, expected struct DeviceInfo with 8 elements"},
      {"array with optional tail missing", R"(["a","2.0",null,null,"f"])", true},
      {"not an object", R"("text")", false, false, "expected struct DeviceInfo"},
      {"cut short", head, false, true},
      {"not JSON", "{alias:1}", false, true},
      {"trailing garbage in a request", head + "} trailing", true},
  };
  for (const DeviceCase& c : cases) {
    // Text after the record is ignored here, which the last row depends on.
    ReadResult<DeviceInfo> read = read_device_info(c.body, Trailing::kIgnore);
    EXPECT_EQ(static_cast<bool>(read), c.ok) << c.name << ": " << read.error.reason;
    if (!c.ok) {
      EXPECT_EQ(read.error.syntax, c.syntax) << c.name;
      EXPECT_NE(read.error.reason.find(c.reason), std::string::npos) << c.name << ": " << read.error.reason;
    }
  }
}

// A peer's alias is shown beside sizes and names: it is read without the
// characters that could reorder or break them.
TEST(Records, PeerAliasesAreNeutralised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Nice\u202EOrange")", "NiceOrange"},
      {R"("\u2067Mallory\u2069 \u200F")", "Mallory"},
      {R"("tab\there\u0085\u001b[31m")", "tabhere[31m"},
      {R"("  Secret Banana ")", "Secret Banana"},
      {R"("\u5c0f\u660e\u7684\u7535\u8111")", "\u5c0f\u660e\u7684\u7535\u8111"},
  };
  for (const auto& [alias, shown] : cases) {
    ReadResult<DeviceInfo> read = read_device_info(R"({"alias":)" + alias + R"(,"version":"2","fingerprint":"f"})",
                                                   Trailing::kIgnore);
    ASSERT_TRUE(read) << alias;
    EXPECT_EQ(read.value->alias, shown) << alias;
  }
  // Here the literal is not raw, so the body holds the character itself instead of an escape. The
  // array form must clean the alias too.
  ReadResult<DeviceInfo> arr = read_device_info("[\"a\u202Eb\",\"2.0\",null,null,\"f\"]", Trailing::kIgnore);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr.value->alias, "ab");
}

TEST(Records, ReadValuesFollowTheTypeRules) {
  ReadResult<DeviceInfo> arr = read_device_info(R"(["a","2.0",null,"mobile","f",53320,"http",true])", Trailing::kIgnore);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr.value->device_type, DeviceType::kPhone);
  // Comparing the optional with a plain value also fails when it is empty, so no separate presence
  // check is needed.
  EXPECT_EQ(arr.value->port, 53320);
  EXPECT_EQ(arr.value->protocol, PeerProtocol::kHttp);
  EXPECT_EQ(write_json(DeviceInfo{*arr.value}).find("\"mobile\""), std::string::npos);  // written back as "phone"
  EXPECT_EQ(device_type_from("headless"), DeviceType::kServer);
  // An empty or unfamiliar name is not an error, only unknown.
  EXPECT_EQ(device_type_from(""), DeviceType::kUnknown);
  EXPECT_EQ(device_type_from("web"), DeviceType::kUnknown);
}

TEST(Records, RepliesAndDatagramsRefuseTrailingText) {
  // A complete record holding the largest u64, then a stray "x": only the trailing rule decides
  // whether it reads.
  const std::string body = R"({"received":18446744073709551615} x)";
  EXPECT_TRUE(read_upload_ack(body, Trailing::kIgnore));
  ReadResult<UploadAck> reply = read_upload_ack(body, Trailing::kRefuse);
  ASSERT_FALSE(reply);
  // An exact match, since a parser error carries no path prefix.
  EXPECT_EQ(reply.error.reason, "trailing characters");
  // The space after the brace is still allowed under kRefuse.
  ReadResult<UploadAck> max = read_upload_ack(R"({"received":18446744073709551615} )", Trailing::kRefuse);
  ASSERT_TRUE(max);
  EXPECT_EQ(max.value->received, UINT64_MAX);
  // This value and the next lie just outside the u64 range, one below 0 and one above the maximum.
  EXPECT_FALSE(read_upload_ack(R"({"received":-1})", Trailing::kRefuse));
  EXPECT_FALSE(read_upload_ack(R"({"received":18446744073709551616})", Trailing::kRefuse));
}

TEST(Records, NestingDeeperThan128IsASyntaxError) {
  // The outer object is one level, so depth 128 needs 127 brackets. `depth` must be at least 1, as
  // a negative count would turn into a huge string length.
  auto nested = [](int depth) {
    return R"({"alias":"a","version":"2","fingerprint":"f","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // The arrays sit in an unknown member, so this also shows that the limit holds for parts the
  // record reader skips.
  EXPECT_TRUE(read_device_info(nested(128), Trailing::kIgnore));
  ReadResult<DeviceInfo> deep = read_device_info(nested(129), Trailing::kIgnore);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error.syntax);
  EXPECT_EQ(deep.error.reason, "recursion limit exceeded");
}

TEST(Records, MulticastAnnounceRules) {
  // Has no braces, so that each body can add members or repeat one.
  const std::string fields = R"("alias":"a","version":"2.0","fingerprint":"f")";
  // False is a value like true: what matters is that announce is present.
  EXPECT_TRUE(read_multicast_announce("{" + fields + R"(,"announce":false})"));
  ReadResult<MulticastAnnounce> missing = read_multicast_announce("{" + fields + "}");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error.reason.find("missing field `announce`"), std::string::npos);
  // Null does not stand for absent here, because announce is not optional.
  EXPECT_FALSE(read_multicast_announce("{" + fields + R"(,"announce":null})"));
  EXPECT_FALSE(read_multicast_announce(R"({"announce":true})"));
  EXPECT_FALSE(read_multicast_announce("{" + fields + R"(,"announce":true,"announce":true})"));
  // A repeated device member must refuse even though the members pass through an intermediate
  // object.
  EXPECT_FALSE(read_multicast_announce("{" + fields + R"(,"alias":"b","announce":true})"));
  // Nine values, as if announce followed the eight device fields, are refused: the datagram has no
  // array form.
  EXPECT_FALSE(read_multicast_announce("[\"a\",\"2.0\",null,null,\"f\",null,null,null,true]"));
  EXPECT_FALSE(read_multicast_announce("{" + fields + R"(,"announce":true} x)"));
  EXPECT_FALSE(read_multicast_announce("plain text"));
  ReadResult<MulticastAnnounce> ok = read_multicast_announce("{" + fields + R"(,"other":1,"announce":true})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value->announce);
  EXPECT_EQ(ok.value->info.alias, "a");
}

TEST(Records, PrepareUploadKeepsTheLaterOfRepeatedFileIds) {
  // The fingerprint is empty yet accepted, as a required member need only be present. The two "x"
  // entries differ in name, size and metadata, so it shows which one was kept.
  const std::string body = R"({"info":{"alias":"a","version":"2","fingerprint":""},"files":{
    "x":{"id":"x","fileName":"first","size":1,"fileType":"t"},
    "x":{"id":"x","fileName":"second","size":2,"fileType":"t","metadata":{}},
    "y":{"id":"y","fileName":"y","size":3,"fileType":"t","metadata":null}}})";
  ReadResult<PrepareUploadRequest> read = read_prepare_upload_request(body, Trailing::kIgnore);
  ASSERT_TRUE(read) << read.error.reason;
  ASSERT_EQ(read.value->files.size(), 2u);
  EXPECT_EQ(read.value->files.at("x").file_name, "second");
  // An empty object gives metadata that is present but has no times; null, as for "y", gives none.
  EXPECT_TRUE(read.value->files.at("x").metadata.has_value());
  EXPECT_FALSE(read.value->files.at("y").metadata.has_value());
  ReadResult<PrepareUploadRequest> bad = read_prepare_upload_request(
      R"({"info":{"alias":"a","version":"2","fingerprint":""},"files":{"x":{"id":"x","fileName":"n","size":-5,"fileType":"t"}}})",
      Trailing::kIgnore);
  ASSERT_FALSE(bad);
  // Finding the prefix at position 0 means the reason starts with it. The path names the map key
  // and then the member.
  EXPECT_EQ(bad.error.reason.rfind("files.x.size: ", 0), 0u) << bad.error.reason;
}

TEST(Records, RoundTripOfEveryRecord) {
  // Each optional is set, so the comparison below covers all the members of a device. The alias
  // must be one that cleaning leaves alone, or the two would differ.
  DeviceInfo info{"a", "2.0", "model", DeviceType::kTv, "f", 1, PeerProtocol::kHttp, true};
  ReadResult<DeviceInfo> back = read_device_info(write_json(info), Trailing::kRefuse);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back.value, info);
  PrepareUploadResponse response{"s", {{"f1", "t1"}}};
  ReadResult<PrepareUploadResponse> r = read_prepare_upload_response(write_json(response), Trailing::kRefuse);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value->files.at("f1"), "t1");
  TextRequest text{"id", info, "hello"};
  ReadResult<TextRequest> t = read_text_request(write_json(text), Trailing::kRefuse);
  ASSERT_TRUE(t);
  EXPECT_EQ(t.value->text, "hello");
  // An empty payload is written and read as a present, empty string.
  ReadResult<SyncResponse> s = read_sync_response(write_json(SyncResponse{""}), Trailing::kRefuse);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value->payload, "");
}

}  // namespace
}  // namespace qm::lan
