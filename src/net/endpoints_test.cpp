/*
 * Checks the endpoint record from two sides: the built-in defaults, and what a JSON override may
 * change or is refused for. Tests that call load_endpoints set the environment variable first,
 * because the loader finds its file through it. The refusal table hands JSON text straight to
 * parse_endpoints and looks for pieces of the error detail. Successful results are compared as
 * whole records, so a member changed by accident fails the test as well.
 */
#include "net/endpoints.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The environment belongs to the whole process, so a variable left set would redirect
// load_endpoints in later tests.
class EndpointsFile : public testing::Test {
 protected:
  // Runs after a failed ASSERT too, so an early return cannot leave the variable set. data() works
  // as a C string here because the view covers a whole string literal with its closing null byte.
  void TearDown() override { ::unsetenv(kEndpointsEnv.data()); }
  std::string write(std::string_view name, std::string_view text) {
    fs::path p = dir_ / name;
    test::write_file(p, text);
    return p.string();
  }
  test::TempDir dir_;
};

TEST(Endpoints, DefaultsKeepTheFixedPathsOverHttps) {
  Endpoints e;
  struct Fixed {
    // Refers into the record `e`, which has to outlive the table.
    const std::string& url;
    std::string_view path;
  };
  const Fixed fixed[] = {
      {e.egress_check_urls[0], "/generate_204"},
      {e.egress_check_urls[1], "/generate_204"},
      {e.egress_check_urls[2], "/library/test/success.html"},
      {e.egress_check_urls[3], "/success.txt"},
      {e.delay_check_urls[0], "/generate_204"},
      {e.delay_check_urls[1], "/generate_204"},
      {e.speed_download_urls[0], "/__down?bytes=2147483648"},
      {e.speed_download_urls[1], "/linux/direct/google-chrome-stable_current_amd64.deb"},
      {e.speed_download_urls[2], "/files/1Gb.dat"},
      {e.speed_download_urls[3], "/1GB.bin"},
      {e.speed_upload_url, "/__up"},
      {e.trace_url, "/cdn-cgi/trace"},
      {e.trace_ipv6_url, "/cdn-cgi/trace"},
      {e.geo_ip_url, "/"},
  };
  for (const Fixed& f : fixed) {
    EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
    EXPECT_TRUE(is_http_url(f.url)) << f.url;
    std::string_view after_host = std::string_view(f.url).substr(f.url.find('/', 8));
    EXPECT_EQ(after_host, f.path) << f.url;
  }
  EXPECT_TRUE(e.ca_file.empty());
  // Compared with its function instead of listed in the table, because a build without a manifest
  // has an empty string here.
  EXPECT_EQ(e.update_manifest_url, default_update_manifest_url());
}

TEST_F(EndpointsFile, UnsetOrEmptyVariableGivesTheDefaults) {
  ::unsetenv(kEndpointsEnv.data());
  Result<Endpoints> unset = load_endpoints();
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(*unset, Endpoints{});
  ::setenv(kEndpointsEnv.data(), "", 1);
  Result<Endpoints> empty = load_endpoints();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Endpoints{});
}

TEST_F(EndpointsFile, OverrideFileReplacesOnlyTheMembersItNames) {
  // The file must exist, since a caFile that cannot be read is refused.
  std::string ca = write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  // The raw string stops after the opening quote of caFile and resumes with the closing one. The
  // path goes in unescaped, so it must not hold a quote or a backslash.
  std::string path = write("endpoints.json", R"({
    "traceUrl": "https://127.0.0.1:4443/cdn-cgi/trace?loc=DE",
    "delayCheckUrls": ["https://127.0.0.1:4443/generate_204", "https://127.0.0.2:4444/generate_204"],
    "dnsCheckNames": ["localhost", "localhost", "no-such-name.invalid"],
    "updateManifestUrl": "",
    "caFile": ")" + ca + R"("
  })");
  ::setenv(kEndpointsEnv.data(), path.c_str(), 1);
  Result<Endpoints> loaded = load_endpoints();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().describe();

  // Starts from the defaults, so members the file does not name must come back unchanged.
  Endpoints expected;
  expected.trace_url = "https://127.0.0.1:4443/cdn-cgi/trace?loc=DE";
  expected.delay_check_urls = {"https://127.0.0.1:4443/generate_204", "https://127.0.0.2:4444/generate_204"};
  expected.dns_check_names = {"localhost", "localhost", "no-such-name.invalid"};
  expected.update_manifest_url = "";
  expected.ca_file = ca;
  EXPECT_EQ(*loaded, expected);
}

TEST_F(EndpointsFile, FullRecordSurvivesTheRoundTrip) {
  // A member the writer dropped would come back as its default, so only members given other values
  // here would show the loss.
  Endpoints e;
  e.egress_check_urls = {"http://127.0.0.1:1/a", "https://localhost:2/b", "https://[::1]:3/c", "https://x/d"};
  e.geo_ip_url = "http://127.0.0.1:8080/";
  e.ca_file = write("ca.pem", "x");
  Result<Endpoints> back = parse_endpoints(endpoints_to_json(e).dump());
  ASSERT_TRUE(back.has_value()) << back.error().describe();
  EXPECT_EQ(*back, e);
}

struct Refusal {
  const char* name;
  std::string json;
  // Matched as a substring, so a row can pin the full message or just the member's name.
  std::string detail;  // a part of the error detail
};

// Test names and failure messages show the case name, not its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class EndpointsRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(EndpointsRefusal, NamesTheMember) {
  const Refusal& c = GetParam();
  Result<Endpoints> r = parse_endpoints(c.json, "test.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key, "native.endpointsInvalid");
  EXPECT_NE(r.error().detail.find(c.detail), std::string::npos) << r.error().detail;
  EXPECT_TRUE(r.error().detail.starts_with("test.json: ")) << r.error().detail;
}

// The name of a row becomes part of the test name, so it must be unique and use only letters,
// digits and underscores. Array errors count from 0: "mailto:x" is the third item and is reported
// as [2].
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointsRefusal,
    testing::Values(
        Refusal{"unknown_member", R"({"traceURL":"https://a/"})", R"(member "traceURL": unknown member)"},
        Refusal{"ftp_url", R"({"geoIpUrl":"ftp://a/"})", R"(member "geoIpUrl": not an http or https URL)"},
        Refusal{"no_host", R"({"traceUrl":"https:///x"})", R"(member "traceUrl")"},
        Refusal{"bad_port", R"({"traceUrl":"https://a:99999/"})", R"(member "traceUrl")"},
        Refusal{"space_in_url", R"({"speedUploadUrl":"https://a/ b"})", R"(member "speedUploadUrl")"},
        Refusal{"relative_url", R"({"traceIpv6Url":"/cdn-cgi/trace"})", R"(member "traceIpv6Url")"},
        Refusal{"item_of_array", R"({"speedDownloadUrls":["https://a/","https://b/","mailto:x","https://d/"]})",
                R"(member "speedDownloadUrls[2]": not an http or https URL)"},
        Refusal{"short_array", R"({"egressCheckUrls":["https://a/"]})",
                R"(member "egressCheckUrls": expected an array of 4 strings)"},
        Refusal{"wrong_type", R"({"traceUrl":7})", R"(member "traceUrl": expected a string)"},
        Refusal{"empty_url", R"({"geoIpUrl":""})", R"(member "geoIpUrl")"},
        Refusal{"update_not_http", R"({"updateManifestUrl":"file:///latest.json"})", R"(member "updateManifestUrl")"},
        Refusal{"dns_name", R"({"dnsCheckNames":["a","b c","d"]})", R"(member "dnsCheckNames[1]": not a host name)"},
        Refusal{"ca_relative", R"({"caFile":"ca.pem"})", R"(member "caFile": not an absolute path)"},
        Refusal{"ca_missing", R"({"caFile":"/no/such/ca.pem"})", R"(member "caFile": not a readable file)"},
        Refusal{"duplicate", R"({"traceUrl":"https://a/","traceUrl":"https://b/"})", "duplicate member"},
        Refusal{"not_object", R"(["https://a/"])", "not a JSON object"},
        Refusal{"not_json", "{", "test.json: "}),
    [](const testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST_F(EndpointsFile, MissingOrOversizeFileIsAnError) {
  ::setenv(kEndpointsEnv.data(), (dir_ / "absent.json").c_str(), 1);
  Result<Endpoints> missing = load_endpoints();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().detail.find("absent.json"), std::string::npos);

  // The text is 65,561 bytes, 25 over the limit. Its URL is also too long for is_http_url, so the
  // words "larger than" show that the file size was what stopped it.
  std::string big = write("big.json", "{\"traceUrl\":\"https://a/" + std::string(kMaxEndpointsFileBytes, 'x') + "\"}");
  Result<Endpoints> oversize = load_endpoints_file(big);
  ASSERT_FALSE(oversize.has_value());
  EXPECT_NE(oversize.error().detail.find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace qm
