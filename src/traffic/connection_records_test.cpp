#include "traffic/connection_records.h"

#include <gtest/gtest.h>

namespace qm::traffic {
namespace {

// One connection with every member the core sends, and `extra` spliced in.
std::string frame_with(const std::string& connection) {
  return R"({"uploadTotal":10,"downloadTotal":20,"connections":[)" + connection + "]}";
}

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
  EXPECT_EQ(written.size(), 10u);
  EXPECT_EQ(written["metadata"].size(), 8u);
  EXPECT_FALSE(written["metadata"].contains("inboundName"));
}

TEST(ConnectionRecords, ReadsTheTableOfAcceptedAndRefusedAnswers) {
  struct Case {
    std::string body;
    bool ok;
    std::size_t connections;
  };
  const std::string plain = connection_with("", "");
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
      {frame_with(connection_with(R"("host":"h")", "\"host\":\"\xC3\x28\"")), false, 0},
      {frame_with(connection_with(R"("host":"h")", R"("host":"\ud800")")), false, 0},
      {frame_with(connection_with(R"("start":"2024-01-01T00:00:00Z",)", "")), false, 0},
      {frame_with(connection_with(R"("metadata":{"network":"tcp","type":"HTTP","host":"h","sourceIP":"127.0.0.1","sourcePort":"5000","destinationIP":"127.0.0.2","destinationPort":"80","processPath":"/usr/bin/curl","inboundName":"mixed-in"},)", "")), false, 0},
  };
  for (const Case& c : cases) {
    Result<Frame> frame = read_connections_frame(c.body);
    EXPECT_EQ(frame.has_value(), c.ok) << c.body;
    if (frame) {
      EXPECT_EQ(frame->connections.size(), c.connections) << c.body;
    }
  }
}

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

TEST(ConnectionRecords, DeepUnknownValuesAreRefusedNotRecursedWithoutEnd) {
  std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  EXPECT_FALSE(read_connections_frame(R"({"uploadTotal":0,"downloadTotal":0,"x":)" + deep + "}"));
}

}  // namespace
}  // namespace qm::traffic
