/*
 * Checks both ends of the TUN channel's JSON text against each other and against literal strings.
 * The writers are pinned by exact expected text, the readers by tables of texts to accept or
 * refuse, and the pair by round trips in which a record is encoded, parsed and compared. Each test
 * builds its own records, so order between tests does not matter. Where a result is dereferenced
 * afterwards, ASSERT stops the test first; table rows use EXPECT, so one bad row does not hide the
 * next.
 */
#include "tun_protocol/protocol.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TunRequestText, MembersTravelInTheirFixedOrder) {
  TunRequest request{"0123456789abcdef0123456789abcdef", 1700000000, tun_action(TunActionKind::kStart, "s1")};
  // The members are given out of order on purpose: "route" before "inbounds", "final" before
  // "auto_detect_interface". The expected text has both pairs in ascending byte order, while the
  // action's own members keep the protocol's order, with "config" ahead of "session".
  request.action.config = Json{{"route", {{"final", "proxy"}, {"auto_detect_interface", true}}}, {"inbounds", Json::array()}};
  request.action.kill_switch = true;
  EXPECT_EQ(encode_request(request),
            R"({"id":"0123456789abcdef0123456789abcdef","time":1700000000,"action":{"action":"start",)"
            R"("config":{"inbounds":[],"route":{"auto_detect_interface":true,"final":"proxy"}},)"
            R"("session":"s1","kill_switch":true}})");

  TunAction finish = tun_action(TunActionKind::kFinishSwitch, "s2");
  finish.arm = true;
  // A time of 0 is still written, and the two-letter id passes through: the writer does not
  // enforce the 32-digit form.
  EXPECT_EQ(encode_request({"ab", 0, finish}),
            R"({"id":"ab","time":0,"action":{"action":"finish_switch","session":"s2","arm":true}})");
  // An action without a session leaves the member out altogether instead of writing an empty text,
  // which the reader would refuse as a member of another variant.
  EXPECT_EQ(encode_request({"ab", 5, tun_action(TunActionKind::kRelease)}),
            R"({"id":"ab","time":5,"action":{"action":"release"}})");
  EXPECT_EQ(encode_request({"ab", 5, tun_action(TunActionKind::kHeartbeat, "s3")}),
            R"({"id":"ab","time":5,"action":{"action":"heartbeat","session":"s3"}})");
}

TEST(TunRequestText, ServiceReadsBackEveryVariant) {
  // The list is kept by hand, so a new kind must be added here to be covered.
  for (TunActionKind kind : {TunActionKind::kStatus, TunActionKind::kProtectSwitch, TunActionKind::kFinishSwitch,
                             TunActionKind::kStart, TunActionKind::kHeartbeat, TunActionKind::kStop,
                             TunActionKind::kArm, TunActionKind::kRelease}) {
    TunRequest sent{"id1", 42, tun_action(kind, "sess")};
    // Every field is set whatever the kind. Because the reader refuses members that the variant
    // does not have, a writer that let "arm" or "config" slip into a status request would fail the
    // round trip.
    sent.action.arm = true;
    sent.action.kill_switch = true;
    sent.action.config = Json{{"a", 1}};
    Result<TunRequest> got = parse_request(encode_request(sent));
    ASSERT_TRUE(got) << tun_action_name(kind) << ": " << got.error().describe();
    EXPECT_EQ(got->id, "id1");
    EXPECT_EQ(got->time, 42u);
    EXPECT_EQ(got->action.kind, kind);
  }
  // Each text is well-formed JSON, so the refusal must come from the record's own rules: a missing
  // action, a negative time, an extra member, a missing session, an unknown action name, and a
  // session of the wrong type.
  for (const char* bad : {R"({"id":"a","time":1})", R"({"id":"a","time":-1,"action":{"action":"status"}})",
                          R"({"id":"a","time":1,"action":{"action":"status","x":1}})",
                          R"({"id":"a","time":1,"action":{"action":"stop"}})",
                          R"({"id":"a","time":1,"action":{"action":"launch"}})",
                          R"({"id":"a","time":1,"action":{"action":"arm","session":1}})"}) {
    EXPECT_EQ(parse_request(bad).error().key, "tun.requestInvalid") << bad;
  }
}

TEST(TunReplyText, StrictReadingOfEveryMember) {
  // The three required members without their braces, so a row can append one member and close the
  // object. Appending "running" again therefore makes a repeat.
  const std::string base = R"("id":"ab","protocol":4,"running":false)";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The number rows guard against lenient conversion. 4294967300 is 2^32 + 4, so cutting it to 32
  // bits would give 4, the expected version; 4.0 equals 4 but is not written as an integer. Null
  // passes for the five optional texts but not for flags or "logs", and an ignored unknown member
  // still counts when it is repeated.
  const Case cases[] = {
      {"minimal", "{" + base + "}", true},
      {"members in another order", R"({"running":true,"protocol":4,"id":"ab"})", true},
      {"unknown member ignored", "{" + base + R"(,"extra":{"x":[1]}})", true},
      {"null optional texts", "{" + base +
           R"(,"session":null,"error":null,"core_sha256":null,"helper_sha256":null,"protection_error":null})",
       true},
      {"white space around", " \n{" + base + "}\t\r\n", true},
      {"running missing", R"({"id":"ab","protocol":4})", false},
      {"running a number", R"({"id":"ab","protocol":4,"running":1})", false},
      {"running null", R"({"id":"ab","protocol":4,"running":null})", false},
      {"id missing", R"({"protocol":4,"running":false})", false},
      {"id a number", R"({"id":7,"protocol":4,"running":false})", false},
      {"protocol missing", R"({"id":"ab","running":false})", false},
      {"protocol 4.0", R"({"id":"ab","protocol":4.0,"running":false})", false},
      {"protocol negative", R"({"id":"ab","protocol":-4,"running":false})", false},
      {"protocol over 32 bits", R"({"id":"ab","protocol":4294967300,"running":false})", false},
      {"protocol a string", R"({"id":"ab","protocol":"4","running":false})", false},
      {"ready null", "{" + base + R"(,"ready":null})", false},
      {"blocking a string", "{" + base + R"(,"blocking":"true"})", false},
      {"protection_requested a number", "{" + base + R"(,"protection_requested":0})", false},
      {"session a number", "{" + base + R"(,"session":5})", false},
      {"error a boolean", "{" + base + R"(,"error":false})", false},
      {"logs null", "{" + base + R"(,"logs":null})", false},
      {"logs with a number", "{" + base + R"(,"logs":["a",1]})", false},
      {"core digest an array", "{" + base + R"(,"core_sha256":[]})", false},
      {"duplicate member", "{" + base + R"(,"running":true})", false},
      {"duplicate unknown member", "{" + base + R"(,"x":1,"x":2})", false},
      {"trailing character", "{" + base + "}x", false},
      {"second value", "{" + base + "}{}", false},
      {"not an object", "[]", false},
      {"empty plaintext", "", false},
      {"not JSON", "{" + base, false},
  };
  for (const Case& c : cases) {
    Result<TunResponse> reply = parse_response(c.text);
    EXPECT_EQ(reply.has_value(), c.accepted) << c.name;
    // The error is read only when there is one; a wrongly accepted text has already been reported
    // by the line above.
    if (!c.accepted && !reply) {
      EXPECT_EQ(reply.error().key, "native.tunMessageInvalid") << c.name;
    }
  }
}

TEST(TunReplyText, DefaultsAndRoundTrip) {
  Result<TunResponse> minimal = parse_response(R"({"id":"ab","protocol":4,"running":false})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->ready || minimal->blocking || minimal->protection_requested);
  EXPECT_TRUE(minimal->logs.empty());
  EXPECT_FALSE(minimal->session || minimal->error || minimal->core_sha256 || minimal->helper_sha256 ||
               minimal->protection_error);

  // Filled by position, so the values must follow the declaration order of TunResponse. The texts
  // all differ, so two swapped members would show, and the flags are all true because false is
  // what an absent flag reads as.
  TunResponse full{"id", 4, true, true, "s", "native.tunSessionExists", {"one", "two"}, "c", "h", true, true, "p"};
  Result<TunResponse> back = parse_response(encode_response(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // An empty text is not the same as none: it must be written as "" and come back as a present,
  // empty value, whereas null would read back as none.
  full.error = "";
  EXPECT_EQ(parse_response(encode_response(full))->error, std::optional<std::string>(""));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The readers walk the text once without building a document; they must
// still refuse what the strict reader refuses anywhere in it (repeats and
// nesting inside members they skip, a byte-order mark) and take members in
// any order.
TEST(TunRecordReaders, RefuseWhatTheStrictReaderRefusesAnywhere) {
  const std::string reply = R"("id":"ab","protocol":4,"running":false)";
  // Gives `depth` lists inside each other: nested(2) is [[]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The nesting limit counts the reply object itself: 1 + 127 = 128 levels pass, 1 + 128 = 129 do
  // not.
  const Case replies[] = {
      {"repeat inside an unknown member", "{" + reply + R"(,"x":{"a":1,"b":{"c":1,"c":2}}})", false},
      {"unknown member nested to the limit", "{" + reply + R"(,"x":)" + nested(127) + "}", true},
      {"unknown member nested past the limit", "{" + reply + R"(,"x":)" + nested(128) + "}", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + reply + "}", false},
      {"a log line that is a list", "{" + reply + R"(,"logs":[["a"]]})", false},
      {"a log line that is null", "{" + reply + R"(,"logs":[null]})", false},
      {"a bare text", R"("ab")", false},
  };
  for (const Case& c : replies) EXPECT_EQ(parse_response(c.text).has_value(), c.accepted) << c.name;

  // Stops right after "config":, so each row supplies the value and then two closing braces, one
  // for the action and one for the request.
  const std::string start =
      R"("id":"a","time":1,"action":{"action":"start","session":"s","kill_switch":true,"config":)";
  // Here the request and the action take two levels, so 2 + 126 = 128 passes and 2 + 127 = 129
  // fails, the same limit as for replies. The accepted row also shows that the configuration may
  // be a list. Repeating "time" is refused even though both values are equal.
  const Case requests[] = {
      {"repeat inside the configuration", "{" + start + R"({"a":{"b":1,"b":2}}}})", false},
      {"configuration nested to the limit", "{" + start + nested(126) + "}}", true},
      {"configuration nested past the limit", "{" + start + nested(127) + "}}", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + start + "{}}}", false},
      {"repeated request member", R"({"id":"a","time":1,"time":1,"action":{"action":"status"}})", false},
      {"repeated action member", R"({"id":"a","time":1,"action":{"action":"stop","session":"s","session":"s"}})",
       false},
      {"a member of another variant", R"({"id":"a","time":1,"action":{"action":"status","session":"s"}})", false},
      {"action not an object", R"({"id":"a","time":1,"action":"status"})", false},
      {"untagged action", R"({"id":"a","time":1,"action":{"session":"s"}})", false},
  };
  for (const Case& c : requests) EXPECT_EQ(parse_request(c.text).has_value(), c.accepted) << c.name;

  // The tag may come last and the action first; the configuration is kept whole.
  Result<TunRequest> reordered = parse_request(
      R"({"action":{"kill_switch":false,"config":{"b":[1,{"c":null}],"a":"x"},"session":"s9","action":"start"},)"
      R"("time":7,"id":"q"})");
  // The tag is the action's last member here, so whether the others belong to the variant can be
  // judged only after they have been read.
  ASSERT_TRUE(reordered) << reordered.error().describe();
  EXPECT_EQ(reordered->id, "q");
  EXPECT_EQ(reordered->time, 7u);
  EXPECT_EQ(reordered->action.kind, TunActionKind::kStart);
  EXPECT_EQ(reordered->action.session, "s9");
  EXPECT_FALSE(reordered->action.kill_switch);
  // Member order does not affect the comparison, and the null inside the configuration must
  // survive as a value.
  EXPECT_EQ(reordered->action.config, Json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
}

// Texts that need escaping travel through both records unchanged.
TEST(TunRecordWriters, EscapedTextsComeBackAsTheyWere) {
  // Covers a quote, a backslash, control characters (\x01 has no short JSON escape), a two-byte
  // UTF-8 character and the empty text.
  for (const std::string text : {"plain", "q\"uote", "back\\slash", "line\nbreak\t\x01", "caf\xC3\xA9", ""}) {
    TunRequest sent{text, 3, tun_action(TunActionKind::kHeartbeat, text)};
    Result<TunRequest> request = parse_request(encode_request(sent));
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->id, text);
    EXPECT_EQ(request->action.session, text);

    // One optional text stays none while the others hold `text`. In the empty round this makes the
    // comparison tell "" from null within a single reply.
    TunResponse reply{text, 4, true, false, text, text, {text, text}, text, std::nullopt, false, true, text};
    Result<TunResponse> back = parse_response(encode_response(reply));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, reply);
  }
}

}  // namespace
}  // namespace qm
