/*
 * Feeds hand-written answer bodies to read_connections_frame and checks either the records that
 * come out or that the whole answer is refused. Two helpers build the bodies: one makes a complete
 * connection with at most one stretch of its text swapped, the other wraps connection text in a
 * frame with good totals, so a refusal can be put down to the swapped part. The tests go from one
 * full record through a table of accepted and refused bodies to decoding, bad bytes at shifting
 * places, reuse of earlier records and nesting depth. No state is shared between tests.
 */
#include "traffic/connection_records.h"

#include <gtest/gtest.h>

namespace qm::traffic {
namespace {

// One connection with every member the core sends, and `extra` spliced in.
std::string frame_with(const std::string& connection) {
  // The text goes between the brackets as it stands, so callers can pass two connections joined by
  // a comma as well as a malformed one.
  return R"({"uploadTotal":10,"downloadTotal":20,"connections":[)" + connection + "]}";
}

// Swaps the first occurrence of `replace_from`, matched byte for byte against the JSON text below;
// an empty one leaves the fixture whole. To remove a member, the pattern has to take one
// neighbouring comma with it, or the case would test a syntax error instead of a missing member.
std::string connection_with(const std::string& replace_from, const std::string& replace_to) {
  std::string c =
      R"({"id":"a","metadata":{"network":"tcp","type":"HTTP","host":"h","sourceIP":"127.0.0.1","sourcePort":"5000",)"
      R"("destinationIP":"127.0.0.2","destinationPort":"80","processPath":"/usr/bin/curl","inboundName":"mixed-in"},)"
      R"("upload":1,"download":2,"start":"2024-01-01T00:00:00Z","chains":["n1","select"],"rule":"final",)"
      R"("rulePayload":"","uploadSpeed":99})";
  if (!replace_from.empty()) {
    std::size_t at = c.find(replace_from);
    if (at == std::string::npos) ADD_FAILURE() << "fixture has no " << replace_from;
    c.replace(at, replace_from.size(), replace_to);
  }
  return c;
}

TEST(ConnectionRecords, ReadsEveryMemberAndDropsTheCoresOwnSpeed) {
  Result<Frame> frame = read_connections_frame(frame_with(connection_with("", "")));
  ASSERT_TRUE(frame) << frame.error().describe();
  EXPECT_EQ(frame->upload_total, 10u);
  EXPECT_EQ(frame->download_total, 20u);
  ASSERT_EQ(frame->connections.size(), 1u);
  const Connection& c = frame->connections[0];
  EXPECT_EQ(c.id, "a");
  EXPECT_EQ(c.metadata.source_port, "5000");
  EXPECT_EQ(c.metadata.process_path, "/usr/bin/curl");
  EXPECT_EQ(c.chains, (std::vector<std::string>{"n1", "select"}));
  EXPECT_EQ(c.upload_speed, 0u) << "the core's uploadSpeed is not ours";
  Json written = connection_json(c);
  // Ten although the fixture names only one of the two speeds: the writer puts in both, whatever
  // the core sent.
  EXPECT_EQ(written.size(), 10u);
  EXPECT_EQ(written["metadata"].size(), 8u);
  EXPECT_FALSE(written["metadata"].contains("inboundName"));
}

TEST(ConnectionRecords, ReadsTheTableOfAcceptedAndRefusedAnswers) {
  // `connections` is compared only for accepted bodies; in the refused rows its 0 is a filler.
  struct Case {
    std::string body;
    bool ok;
    std::size_t connections;
  };
  const std::string plain = connection_with("", "");
  // Several rows come in pairs around a limit: 18446744073709551615 is the largest unsigned 64-bit
  // value and is read, one more is refused. Leaving out chains, rule and rulePayload is fine,
  // leaving out start or metadata is not. The repeated "memory" and "inboundName" show that names
  // must be unique even among members that are skipped. The NUL rows are built as std::string plus
  // '\0' because a plain literal would be cut at the NUL and pass as a good body.
  const Case cases[] = {
      {R"({"uploadTotal":0,"downloadTotal":0})", true, 0},
      {R"({"uploadTotal":0,"downloadTotal":0,"connections":null})", true, 0},
      {R"({"uploadTotal":0,"downloadTotal":0,"connections":[]})", true, 0},
      {" \n" + frame_with(plain) + " \r\n\t", true, 1},
      {R"({"uploadTotal":18446744073709551615,"downloadTotal":0})", true, 0},
      {frame_with(connection_with(R"(,"chains":["n1","select"],"rule":"final","rulePayload":"")", "")), true, 1},
      {frame_with(connection_with(R"("metadata":{)", R"("metadata":{"x":{"deep":[1,{}]},)")), true, 1},
      // Refused:
      {R"({"uploadTotal":18446744073709551616,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":-1,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":-0,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":1.0,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":1e3,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":"1","downloadTotal":0})", false, 0},
      {R"({"uploadTotal":null,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":01,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":0})", false, 0},
      {R"({"uploadTotal":0,"downloadTotal":0,"uploadTotal":0})", false, 0},
      {R"({"uploadTotal":0,"downloadTotal":0,"memory":1,"memory":2})", false, 0},
      {R"({"uploadTotal":0,"downloadTotal":0} {})", false, 0},
      {R"({"uploadTotal":0,"downloadTotal":0,})", false, 0},
      {"\xEF\xBB\xBF" R"({"uploadTotal":0,"downloadTotal":0})", false, 0},
      {R"([])", false, 0},
      {"", false, 0},
      {frame_with(connection_with(R"("rule":"final")", R"("rule":null)")), false, 0},
      {frame_with(connection_with(R"("sourcePort":"5000")", R"("sourcePort":5000)")), false, 0},
      {frame_with(connection_with(R"("upload":1)", R"("upload":"1")")), false, 0},
      {frame_with(connection_with(R"("upload":1)", R"("upload":-1)")), false, 0},
      {frame_with(connection_with(R"("chains":["n1","select"])", R"("chains":["n1",2])")), false, 0},
      {frame_with(connection_with(R"("id":"a",)", R"("id":"a","id":"b",)")), false, 0},
      {frame_with(connection_with(R"("host":"h",)", R"("host":"h","host":"h",)")), false, 0},
      // A name written with an escape is the same name.
      {frame_with(connection_with(R"("host":"h",)", R"("host":"h","ho\u0073t":"h",)")), false, 0},
      {frame_with(connection_with(R"("inboundName":"mixed-in")", R"("inboundName":"a","inbound\u004eame":"b")")), false, 0},
      {R"({"uploadTotal":0,"\u0064ownloadTotal":0,"downloadTotal":0})", false, 0},
      {R"({"uploadTotal":0,"downloadTotal":0,"\u00e9":1,"\u00E9":2})", false, 0},
      {R"({"uploadTotal":0,"downloadTotal":0,"\u00e9":1,"é":2})", false, 0},
      {std::string(R"({"uploadTotal":0,"downloadTotal":0})") + '\0', false, 0},
      {std::string(R"({"uploadTotal":0,"downloadTotal":0})") + '\0' + "{}", false, 0},
      {frame_with(connection_with(R"("host":"h")", "\"host\":\"\xC3\x28\"")), false, 0},
      {frame_with(connection_with(R"("host":"h")", R"("host":"\ud800")")), false, 0},
      {frame_with(connection_with(R"("start":"2024-01-01T00:00:00Z",)", "")), false, 0},
      {frame_with(connection_with(R"("metadata":{"network":"tcp","type":"HTTP","host":"h","sourceIP":"127.0.0.1","sourcePort":"5000","destinationIP":"127.0.0.2","destinationPort":"80","processPath":"/usr/bin/curl","inboundName":"mixed-in"},)", "")), false, 0},
  };
  for (const Case& c : cases) {
    Result<Frame> frame = read_connections_frame(c.body);
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the body is
    // printed to tell which row it was.
    EXPECT_EQ(frame.has_value(), c.ok) << c.body;
    if (frame) {
      EXPECT_EQ(frame->connections.size(), c.connections) << c.body;
    }
  }
}

// An empty "metadata" object is enough: the object itself is required, its members default to
// empty strings.
TEST(ConnectionRecords, DefaultsOfOptionalMembersAndEscapesAreRead) {
  std::string body = frame_with(
      R"({"id":"x","metadata":{},"upload":0,"download":0,"start":"s \u00e9\ud83d\ude00\n"})");
  Result<Frame> frame = read_connections_frame(body);
  ASSERT_TRUE(frame);
  const Connection& c = frame->connections[0];
  EXPECT_EQ(c.metadata, Metadata{});
  EXPECT_TRUE(c.chains.empty());
  EXPECT_EQ(c.rule, "");
  EXPECT_EQ(c.start, "s \xC3\xA9\xF0\x9F\x98\x80\n");
}

// Plain runs are scanned in blocks: an escape, a raw control byte or a
// non-ASCII character must be seen at every place within and across them.
TEST(ConnectionRecords, EveryPlaceInALongTextIsChecked) {
  // The filler always adds up to 40 letters, so only the place of the middle part moves: at 0 it
  // opens the text, at 39 a single 'b' follows it.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string before(at, 'a');
    std::string after(40 - at, 'b');
    auto read_host = [&](const std::string& middle) {
      return read_connections_frame(frame_with(R"({"id":"x","metadata":{"host":")" + before + middle + after +
                                               R"("},"upload":0,"download":0,"start":""})"));
    };
    Result<Frame> escaped = read_host(R"(\")");
    ASSERT_TRUE(escaped) << at;
    EXPECT_EQ(escaped->connections[0].metadata.host, before + "\"" + after) << at;
    Result<Frame> accented = read_host("\xC3\xA9");
    ASSERT_TRUE(accented) << at;
    EXPECT_EQ(accented->connections[0].metadata.host, before + "\xC3\xA9" + after) << at;
    EXPECT_FALSE(read_host("\x01")) << at;
    // `after` holds at least one 'b' (0x62), which is no continuation byte, so the C3 before it is
    // left incomplete at every place.
    EXPECT_FALSE(read_host("\x7F\xC3")) << at;  // a character cut short
    // And in a name: a quote ends it, an escape is decoded, a control byte
    // is refused.
    std::string name = before + after;
    EXPECT_TRUE(read_connections_frame(R"({"uploadTotal":0,"downloadTotal":0,")" + name + R"(":1})")) << at;
    EXPECT_FALSE(read_connections_frame(R"({"uploadTotal":0,"downloadTotal":0,")" + before + "\t" + after +
                                        R"(":1})"))
        << at;
    std::string escaped_name = before + R"(\u0061)" + after;
    EXPECT_FALSE(read_connections_frame(R"({"uploadTotal":0,"downloadTotal":0,")" + before + "a" + after +
                                        R"(":1,")" + escaped_name + R"(":2})"))
        << "the same name twice, once escaped, at " << at;
  }
}

// The reader reads each answer into the records of the one before: nothing
// of an earlier record may show through, whatever the new answer leaves out.
TEST(ConnectionRecords, RecordsReadAgainKeepNothingOfTheirOldValues) {
  // Both connections have the id "a" and are still accepted: names must be unique within an
  // object, ids need not be within the list.
  Result<Frame> first = read_connections_frame(frame_with(connection_with("", "") + "," + connection_with("", "")));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->connections.size(), 2u);
  // The reader skips speeds in the answer, so no input could overwrite this 7; only a reset of the
  // record clears it.
  first->connections[0].upload_speed = 7;

  Result<Frame> sparse = read_connections_frame(
      frame_with(R"({"id":"y","metadata":{"host":"z"},"upload":3,"download":4,"start":"s"})"),
      std::move(first->connections));
  ASSERT_TRUE(sparse);
  ASSERT_EQ(sparse->connections.size(), 1u) << "a record not needed is dropped";
  // Members not set here keep their defaults, so the comparison also catches leftover chains,
  // rule, process path or speed. It says nothing of `row_text`, which compares equal whatever it
  // holds.
  Connection expected;
  expected.id = "y";
  expected.metadata.host = "z";
  expected.upload = 3;
  expected.download = 4;
  expected.start = "s";
  EXPECT_EQ(sparse->connections[0], expected);

  Result<Frame> more = read_connections_frame(frame_with(connection_with("", "") + "," + connection_with("", "")),
                                              std::move(sparse->connections));
  ASSERT_TRUE(more);
  EXPECT_EQ(more->connections.size(), 2u);
  // One record was handed in and two were needed, so at least one is new; being equal shows that a
  // refilled record cannot be told from a fresh one.
  EXPECT_EQ(more->connections[0], more->connections[1]);

  Result<Frame> none = read_connections_frame(R"({"uploadTotal":0,"downloadTotal":0,"connections":null})",
                                              std::move(more->connections));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->connections.empty());
}

// The brackets balance, so the text is well-formed and only its depth can be the reason for
// refusal. It sits under an unknown name on purpose: skipping a value has to keep to a depth limit
// too, or a long run of '[' could exhaust the stack.
TEST(ConnectionRecords, DeepUnknownValuesAreRefusedNotRecursedWithoutEnd) {
  std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  EXPECT_FALSE(read_connections_frame(R"({"uploadTotal":0,"downloadTotal":0,"x":)" + deep + "}"));
}

}  // namespace
}  // namespace qm::traffic
