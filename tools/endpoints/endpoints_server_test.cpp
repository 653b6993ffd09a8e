// The endpoint server as tests use it: a real process on loopback, checked
// with libcurl the way the client's own HTTP client talks to it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "child_process.h"
#include "curl_fetch.h"
#include "net/endpoints.h"
#include "test_ca.h"
#include "test_server.h"

namespace qm::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// FetchResult carries the curl code as a plain int, so the codes compared here are spelled out
// instead of including curl's header.
constexpr int kCurlTimedOut = 28;        // CURLE_OPERATION_TIMEDOUT
constexpr int kCurlCouldNotConnect = 7;  // CURLE_COULDNT_CONNECT
constexpr int kCurlPeerNotVerified = 60; // CURLE_PEER_FAILED_VERIFICATION

// Starting a server takes a process and certificates, so the tests of a suite share one.
// EndpointRoutes derives from this class but is a suite of its own, so setup and teardown run
// again for it with a new directory and server.
class EndpointServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("quenmoor-endpoints");
    fs::create_directories(dir_->path() / "fixtures");
    // Written before the server starts; the case subscription_from_fixture asks for it as
    // /sub/mine.txt.
    std::ofstream(dir_->path() / "fixtures" / "mine.txt", std::ios::binary) << "ss://fixture\n";
    Result<TestEndpointsServer> started =
        TestEndpointsServer::start(QUENMOOR_TEST_ENDPOINTS_PATH, dir_->path() / "state", dir_->path() / "fixtures");
    // A failed start leaves this function here, with server_ still null.
    ASSERT_TRUE(started.has_value()) << started.error().describe();
    server_ = new TestEndpointsServer(std::move(*started));
  }
  static void TearDownTestSuite() {
    // Null when the start failed. The exit code is checked with EXPECT, so the cleanup below runs
    // even if it is wrong.
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
    // The server goes before the directory that holds its state files. Both pointers are reset
    // because the next suite uses the same static members.
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // Fails each test with a clear message after a failed start, instead of letting it dereference a
  // null pointer.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Supplies this server's test CA unless the caller names another, since fetch otherwise checks
  // against the system's store.
  static FetchResult get(const std::string& url, FetchOptions options = {}) {
    if (options.ca_file.empty()) options.ca_file = server_->ca_file().string();
    return fetch(url, options);
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestEndpointsServer* server_ = nullptr;
};

// The three HTTPS addresses differ in host, and fetch verifies the host name, so the certificate
// has to cover all of them. The plain HTTP address must give the same answer.
TEST_F(EndpointServer, Generate204OverHttpsIsVerifiedAgainstTheTestCa) {
  for (const std::string& url : {server_->https("/generate_204"), server_->https_localhost("/generate_204"),
                                 server_->https_other("/generate_204"), server_->http("/generate_204")}) {
    FetchResult r = get(url);
    EXPECT_EQ(r.curl_code, 0) << url << ": " << r.error;
    EXPECT_EQ(r.status, 204) << url;
    EXPECT_EQ(r.body, "") << url;
  }
  // Another test CA (as a second start would make) is not trusted.
  Result<test_endpoints::TestCa> other = test_endpoints::make_test_ca();
  ASSERT_TRUE(other.has_value()) << other.error().describe();
  fs::path other_ca = dir_->path() / "other-ca.pem";
  std::ofstream(other_ca, std::ios::binary) << other->ca_cert_pem;
  // Naming a different CA file replaces the one the server's certificate chains to, so the
  // handshake has to fail before any HTTP answer.
  FetchResult untrusted = fetch(server_->https("/generate_204"), {.ca_file = other_ca.string()});
  EXPECT_EQ(untrusted.curl_code, kCurlPeerNotVerified) << untrusted.error;
}

// Reads endpoints.json with the client's own parser, then requests what it lists, so a route
// missing from the server or a wrong address in the file shows up here.
TEST_F(EndpointServer, StateFilesDescribeTheServerForTheClient) {
  std::optional<std::string> text = read_file(server_->endpoints_file());
  ASSERT_TRUE(text.has_value());
  Result<Endpoints> endpoints = parse_endpoints(*text, "endpoints.json");
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().describe();
  EXPECT_EQ(endpoints->ca_file, server_->ca_file().string());

  // Every address in the file is served by this server.
  std::vector<std::string> urls(endpoints->egress_check_urls.begin(), endpoints->egress_check_urls.end());
  urls.insert(urls.end(), endpoints->delay_check_urls.begin(), endpoints->delay_check_urls.end());
  urls.insert(urls.end(), {endpoints->trace_url, endpoints->trace_ipv6_url, endpoints->geo_ip_url,
                           endpoints->update_manifest_url});
  for (const std::string& url : urls) {
    FetchResult r = get(url);
    EXPECT_EQ(r.curl_code, 0) << url << ": " << r.error;
    // The list mixes addresses that answer with a body and ones that answer 204 without one;
    // either status shows that the route exists.
    EXPECT_TRUE(r.status == 200 || r.status == 204) << url << " " << r.status;
  }
  // Uploading needs a POST, so this address is checked apart from the others. The server reports
  // the number of bytes it received in a header.
  FetchResult up = get(endpoints->speed_upload_url, {.method = "POST", .body = std::string(70'000, '\0')});
  // Indexing inserts an empty string for a missing header, so its absence fails the comparison
  // instead of throwing.
  EXPECT_EQ(up.headers["cf-meta-upload-bytes"], "70000");

  // The keyword struct is needed because a function named stat exists as well.
  struct stat key {};
  ASSERT_EQ(::stat((server_->ca_file().parent_path() / "server-key.pem").c_str(), &key), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
}

// One request and what its answer must contain. An empty header or body_part turns that check off,
// while the status is compared in every case.
struct RouteCase {
  const char* name;
  std::string path;
  long status;
  std::string header;        // lower-case name to check, or empty
  std::string header_value;  // expected value; "-" means the header is absent
  std::string body_part;     // a part of the body, or empty
  std::string method = "GET";
  std::string body = {};
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Takes the shared server and get() from EndpointServer and adds the table row as a parameter.
class EndpointRoutes : public EndpointServer, public testing::WithParamInterface<RouteCase> {};

TEST_P(EndpointRoutes, Answer) {
  const RouteCase& c = GetParam();
  // Redirects are not followed by default, so the 302 cases see the redirect itself and not its
  // target.
  FetchResult r = get(server_->https(c.path), {.method = c.method, .body = c.body});
  // Ends the case here, because after a failed transfer the status, headers and body would only
  // add misleading failures.
  ASSERT_EQ(r.curl_code, 0) << r.error;
  EXPECT_EQ(r.status, c.status);
  if (!c.header.empty()) {
    // A separate marker is needed because indexing would make an absent header look the same as an
    // empty one.
    if (c.header_value == "-") {
      EXPECT_FALSE(r.headers.contains(c.header)) << r.headers[c.header];
    } else {
      EXPECT_EQ(r.headers[c.header], c.header_value);
    }
  }
  if (!c.body_part.empty()) {
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
  }
}

// Query values arrive percent-encoded: "upload%3D1%3B%20total%3D3" must come back as "upload=1;
// total=3". The trace case expects a line break on both sides of the address, which proves that
// crlf=1 affects whole lines. The two upload cases differ in where the number comes from: 65536 is
// the length of the body sent, whereas -1 is dictated by the query although three bytes were sent.
// The names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointRoutes,
    testing::Values(
        RouteCase{"subscription_userinfo", "/sub/default", 200, "subscription-userinfo",
                  "upload=1024; download=2048; total=1073741824; expire=4102444800", "trojan://"},
        RouteCase{"subscription_own_userinfo", "/sub/default?userinfo=upload%3D1%3B%20total%3D3",
                  200, "subscription-userinfo", "upload=1; total=3", ""},
        RouteCase{"subscription_without_userinfo", "/sub/default?userinfo=none", 200, "subscription-userinfo", "-",
                  ""},
        RouteCase{"subscription_from_fixture", "/sub/mine.txt", 200, "subscription-userinfo",
                  "upload=1024; download=2048; total=1073741824; expire=4102444800", "ss://fixture"},
        RouteCase{"subscription_forbidden", "/sub/default?status=403", 403, "", "", ""},
        RouteCase{"provider", "/provider/default", 200, "content-type", "text/plain; charset=utf-8", "payload:"},
        RouteCase{"missing_fixture", "/sub/absent", 404, "", "", ""},
        RouteCase{"html_success_page", "/library/test/success.html", 200, "content-type", "text/html", "Success"},
        RouteCase{"text_success_page", "/success.txt", 200, "", "", "success"},
        RouteCase{"status_302", "/status/302", 302, "location", "/generate_204", ""},
        RouteCase{"captive_portal", "/portal/generate_204", 302, "", "", ""},
        RouteCase{"trace", "/cdn-cgi/trace?ip=2001:DB8::1&loc=NL&crlf=1", 200, "content-type", "text/plain",
                  "\r\nip=2001:DB8::1\r\n"},
        RouteCase{"trace_without_loc", "/cdn-cgi/trace?loc=none", 200, "", "", "ip=127.0.0.1\n"},
        RouteCase{"geo", "/", 200, "content-type", "application/json", R"("ip":"203.0.113.5")"},
        RouteCase{"geo_unavailable", "/?success=false&status=429", 429, "", "", R"("success":false)"},
        RouteCase{"manifest", "/releases/latest/download/latest.json?version=2.0.0", 200, "", "",
                  R"("version":"2.0.0")"},
        RouteCase{"download_as_html", "/__down?bytes=10&type=text/html;%20charset=utf-8", 200, "content-type",
                  "text/html; charset=utf-8", ""},
        RouteCase{"download_declares_zero", "/files/1Gb.dat?bytes=0", 200, "content-length", "0", ""},
        RouteCase{"upload_confirms", "/__up", 200, "cf-meta-upload-bytes", "65536", "", "POST",
                  std::string(65'536, '\0')},
        RouteCase{"upload_wrong_confirmation", "/up?confirm=-1", 200, "cf-meta-upload-bytes", "-1", "", "POST",
                  "abc"},
        RouteCase{"upload_needs_post", "/__up", 405, "", "", ""},
        RouteCase{"unknown", "/no/such/route", 404, "", "", ""}),
    [](const testing::TestParamInfo<RouteCase>& p) { return std::string(p.param.name); });

// Shows what the server received: the target with its query, the header names in lower case, and
// that the connection used TLS. A custom User-Agent must replace the one libcurl would send.
TEST_F(EndpointServer, EchoReturnsTheRequestHeaders) {
  FetchResult r = get(server_->https("/echo/x?y=1"), {.headers = {"User-Agent: clash.meta", "X-Token: abc"}});
  ASSERT_EQ(r.status, 200) << r.error;
  Result<Json> doc = parse_json_strict(r.body);
  ASSERT_TRUE(doc.has_value()) << r.body;
  EXPECT_EQ((*doc)["target"], "/echo/x?y=1");
  EXPECT_EQ((*doc)["headers"]["user-agent"], "clash.meta");
  EXPECT_EQ((*doc)["headers"]["x-token"], "abc");
  EXPECT_EQ((*doc)["tls"], true);
}

TEST_F(EndpointServer, RedirectsLeadToTheOtherHost) {
  // A two-hop chain on 127.0.0.1 whose last hop goes to 127.0.0.2.
  std::string to = server_->http_other("/sub/default");
  // Goes from /redirect/2 to /redirect/1 and then to the address in "to", so the final URL must
  // equal it exactly.
  FetchResult chain = get(server_->http("/redirect/2?code=301&to=" + to), {.follow_redirects = true});
  EXPECT_EQ(chain.status, 200) << chain.error;
  EXPECT_EQ(chain.effective_url, to);
  // Only the last answer's headers are kept, so finding this one shows that it came from the
  // subscription and not from a redirect.
  EXPECT_TRUE(chain.headers.contains("subscription-userinfo"));

  // Without following, the first step becomes visible: the counter drops from 2 to 1, "to" is
  // carried along, and the status is 302 when no code is given.
  FetchResult first_hop = get(server_->http("/redirect/2?to=/x"));
  EXPECT_EQ(first_hop.status, 302);
  EXPECT_EQ(first_hop.headers["location"], "/redirect/1?to=/x");

  // Here the other host is reached over HTTPS, so its certificate is verified as well.
  FetchResult cross = get(server_->https("/redirect-other/generate_204"), {.follow_redirects = true});
  EXPECT_EQ(cross.status, 204) << cross.error;
  EXPECT_EQ(cross.effective_url, server_->https_other("/generate_204"));
}

TEST_F(EndpointServer, BodiesOfAnyLengthAndPace) {
  // One byte more than 2 MiB (2 x 1048576 + 1), so a server that sends whole blocks only would
  // return the wrong length.
  FetchResult big = get(server_->https("/big?bytes=2097153"));
  EXPECT_EQ(big.body.size(), 2'097'153u);
  EXPECT_EQ(big.headers["content-length"], "2097153");

  // Without a Content-Length the client cannot know the size in advance, yet the body must still
  // arrive complete.
  FetchResult unframed = get(server_->http("/big?bytes=10&length=none"));
  EXPECT_EQ(unframed.body, std::string(10, 'a'));
  EXPECT_FALSE(unframed.headers.contains("content-length"));

  FetchResult zeros = get(server_->https("/__down?bytes=100000"));
  // The expected string is built with an explicit length, because a literal would end at its first
  // NUL byte.
  EXPECT_EQ(zeros.body, std::string(100'000, '\0'));
  EXPECT_EQ(zeros.headers["content-type"], "application/octet-stream");

  // 60,000 bytes at 60,000 bytes per second take about a second; only the
  // lower bound is checked, since a loaded machine may be slower.
  FetchResult slow = get(server_->https("/slow?bytes=60000&rate=60000"));
  EXPECT_EQ(slow.body.size(), 60'000u);
  // The margin below the nominal second keeps the check from depending on exact pacing, while an
  // answer sent all at once would still fail it.
  EXPECT_GE(slow.seconds, 0.7);
}

TEST_F(EndpointServer, StalledAndHangingAnswersTimeOut) {
  // The answer announces 1000 bytes and stops after 10. The transfer times out, but the status and
  // those 10 bytes have already been stored in the result.
  FetchResult stalled = get(server_->https("/stall?bytes=1000&sent=10"), {.timeout = 800ms});
  EXPECT_EQ(stalled.curl_code, kCurlTimedOut) << stalled.error;
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body.size(), 10u);

  // No status line arrives before the limit, so the status keeps its initial 0; that separates a
  // hanging answer from a stalled one.
  FetchResult hanging = get(server_->https("/hang/generate_204"), {.timeout = 500ms});
  EXPECT_EQ(hanging.curl_code, kCurlTimedOut) << hanging.error;
  EXPECT_EQ(hanging.status, 0);

  // The server is still there for the next request.
  EXPECT_EQ(get(server_->https("/generate_204")).status, 204);
}

TEST_F(EndpointServer, FileRouteServesTheNamedFile) {
  fs::path file = dir_->path() / "body.bin";
  // The temporary stream closes the file at the end of the statement, so its content is complete
  // before the server is asked for it.
  std::ofstream(file, std::ios::binary) << "exact bytes\n";
  // The path goes into the query unescaped, so it must not contain characters such as '&' or '%'.
  // The encoded "total%3D1" comes back as "total=1".
  FetchResult r = get(server_->https("/file?path=" + file.string() + "&type=text/plain&userinfo=total%3D1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "exact bytes\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain");
  EXPECT_EQ(r.headers["subscription-userinfo"], "total=1");
}

// Stops its server, so it cannot use the shared one and starts its own, without a fixtures
// directory.
TEST(EndpointServerLifecycle, StopsWithZeroOnSigtermAndFreesItsPorts) {
  TempDir dir("quenmoor-endpoints");
  Result<TestEndpointsServer> server = TestEndpointsServer::start(QUENMOOR_TEST_ENDPOINTS_PATH, dir.path() / "s");
  ASSERT_TRUE(server.has_value()) << server.error().describe();
  std::string url = server->http("/generate_204");
  // Plain HTTP needs no CA file. This success shows that the port was being served, which gives
  // the refusal after the stop its meaning.
  EXPECT_EQ(fetch(url).status, 204);
  EXPECT_EQ(server->stop(), 0);
  // A refused connection, unlike a timeout, shows that nothing listens on the port any more.
  EXPECT_EQ(fetch(url).curl_code, kCurlCouldNotConnect);
}

TEST(EndpointServerLifecycle, BadCommandLineExitsWithTwo) {
  // The deadline covers the opposite outcome: a server that accepted these arguments and kept
  // running would be killed after 10 s, and the check on the next line would fail.
  Result<RunOutput> r = run_program({.argv = {QUENMOOR_TEST_ENDPOINTS_PATH, "--fixtures", "/tmp"}}, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(r->status, 2);
}

}  // namespace
}  // namespace qm::tools
