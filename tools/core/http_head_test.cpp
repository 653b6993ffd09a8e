/*
 * Checks the head functions on literal message text, with no sockets involved. A table of answer
 * heads runs through parse_response_head and then response_framing, and the resulting body kind
 * and length are compared; the remaining tests cover refused heads, absolute targets, rewritten
 * request heads and chunk sizes. Details such as a missing CR or a doubled space are the point of
 * a case, so they have to survive any reformatting.
 */
#include "http_head.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

struct FramingCase {
  const char* name;
  std::string head;
  const char* method;  // of the request the answer belongs to
  BodyKind kind;
  // Stays 0 for every kind but kLength, so a length taken from a Content-Length that should be
  // ignored shows up as a failure.
  std::uint64_t length;
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class ResponseFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ResponseFramingTest, BodyEndIsKnown) {
  const FramingCase& c = GetParam();
  auto head = parse_response_head(c.head);
  // Stops the test on a refused head, since the result is dereferenced below.
  ASSERT_TRUE(head) << head.error().describe();
  auto framing = response_framing(*head, c.method);
  ASSERT_TRUE(framing);
  EXPECT_EQ(framing->kind, c.kind);
  EXPECT_EQ(framing->length, c.length);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Heads, ResponseFramingTest,
    ::testing::Values(
        FramingCase{"Length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "GET", BodyKind::kLength, 12},
        FramingCase{"ChunkedWinsOverLength",
                    "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "GET",
                    BodyKind::kChunked, 0},
        FramingCase{"NoLengthReadsToClose", "HTTP/1.0 200 OK\r\n\r\n", "GET", BodyKind::kUntilClose, 0},
        FramingCase{"HeadHasNoBody", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", "HEAD", BodyKind::kNone, 0},
        FramingCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", "GET", BodyKind::kNone, 0},
        FramingCase{"NotModified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", "GET", BodyKind::kNone, 0},
        FramingCase{"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\n", "GET", BodyKind::kLength, 3}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(HttpHeadTest, MalformedHeadsAreRefused) {
  for (const char* text :
       {"GET / HTTP/2.0\r\n\r\n", "GET /\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nNo colon\r\n\r\n",
        "GET / HTTP/1.1\r\n folded: x\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n"}) {
    EXPECT_FALSE(parse_request_head(text)) << text;
  }
  for (const char* text : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "ICY 200 OK\r\n\r\n"}) {
    EXPECT_FALSE(parse_response_head(text)) << text;
  }
  // The head itself parses, because the length is read only when the framing is asked for; the two
  // checks keep those steps apart.
  auto bad_length = parse_request_head("POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n");
  ASSERT_TRUE(bad_length);
  EXPECT_FALSE(request_framing(*bad_length));
}

TEST(HttpHeadTest, AbsoluteTargetsSplitForForwarding) {
  struct Case {
    const char* target;
    const char* host;
    std::uint16_t port;
    const char* origin_form;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/a/b?c=d", "127.0.0.1", 8080, "/a/b?c=d"},
                        Case{"HTTP://localhost", "localhost", 80, "/"}, Case{"http://[::1]:81?q", "::1", 81, "/?q"}}) {
    auto target = parse_absolute_target(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->origin_form, c.origin_form);
  }
  // The first three fail on the scheme or the user part; the last two get as far as
  // parse_host_port, with port 0 and an empty host.
  for (const char* bad :
       {"/relative", "https://127.0.0.1/", "http://user@127.0.0.1/", "http://127.0.0.1:0/", "http://:80/"}) {
    EXPECT_FALSE(parse_absolute_target(bad)) << bad;
  }
}

TEST(HttpHeadTest, ForwardedRequestDropsProxyAndConnectionScopedHeaders) {
  auto head = parse_request_head(
      "GET http://127.0.0.1:1/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic eA==\r\nConnection: X-Private\r\nX-Private: 1\r\nTransfer-Encoding: chunked\r\n"
      "Accept: */*\r\n\r\n");
  ASSERT_TRUE(head);
  // X-Private goes because the Connection header names it, and Transfer-Encoding stays because the
  // chunked body is passed on as it is.
  EXPECT_EQ(forwardable_request(*head, "/x", false),
            "GET /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nTransfer-Encoding: chunked\r\nAccept: */*\r\n\r\n");
  EXPECT_TRUE(wants_keep_alive(head->minor_version, head->headers));
  auto old = parse_request_head("GET http://a/ HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_FALSE(wants_keep_alive(old->minor_version, old->headers));
}

TEST(HttpHeadTest, ChunkSizes) {
  EXPECT_EQ(parse_chunk_size("1a").value(), 26u);
  EXPECT_EQ(parse_chunk_size("0;name=value").value(), 0u);
  EXPECT_EQ(parse_chunk_size("FF ").value(), 255u);
  // The last one has 17 digits, over the limit of 15.
  for (const char* bad : {"", "x1", "-1", "1234567890abcdef0"}) EXPECT_FALSE(parse_chunk_size(bad)) << bad;
}

}  // namespace
}  // namespace qm::core
