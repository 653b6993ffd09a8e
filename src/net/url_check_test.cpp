/*
 * Checks the URL rules on literal text, without any network. Most rows run through the same
 * parsing as real input and are compared by error key, so a row pins the reason for a refusal and
 * not just the refusal. The redirect and origin checks are given parsed URLs, since they depend on
 * normalised hosts and ports.
 */
#include "net/url_check.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr const char* kOk = "";
constexpr const char* kInvalid = "native.subscriptionUrlInvalid";
constexpr const char* kNeedsHttps = "native.subscriptionUrlNeedsHttps";

// Folds success and failure into one string, so a row that fails shows the key it really got.
std::string outcome(const Result<ParsedUrl>& result) { return result ? "" : result.error().key; }

TEST(UrlRules, SubscriptionAndProviderTable) {
  struct Case {
    std::string text;
    const char* subscription;  // require_https_url
    const char* provider;      // require_http_url
  };
  const Case cases[] = {
      {"https://example.com/sub?token=1", kOk, kOk},
      {"http://127.0.0.1:8080/sub", kOk, kOk},
      {"http://localhost/sub", kOk, kOk},
      {"HTTP://127.1/sub", kOk, kOk},
      {"http://LocalHost:9/", kOk, kOk},
      {"http://[::1]/sub", kNeedsHttps, kOk},
      {"http://localhost./sub", kNeedsHttps, kOk},
      {"http://127.0.0.2/sub", kNeedsHttps, kOk},
      {"http://example.com/sub", kNeedsHttps, kOk},
      {"ftp://example.com/sub", kInvalid, kInvalid},
      {"mailto:someone@example.com", kInvalid, kInvalid},
      {"htp:/not a url", kInvalid, kInvalid},
      {"example.com/sub", kInvalid, kInvalid},
      {"https://", kInvalid, kInvalid},
      {"", kInvalid, kInvalid},
      {"https://example.com/a\tb", kInvalid, kInvalid},
      {"https://example.com/a\x7f", kInvalid, kInvalid},
      {"https://example.com/a\xc2\x85", kInvalid, kInvalid},
      {"https://example.com/\xc3\xa4", kOk, kOk},
      {"https://example.com/" + std::string(8'192 - 20, 'a'), kOk, kOk},
      {"https://example.com/" + std::string(8'193 - 20, 'a'), kInvalid, kInvalid},
  };
  for (const Case& c : cases) {
    // The text is cut in the message because two rows are about 8 KB long.
    EXPECT_EQ(outcome(require_https_url(c.text)), c.subscription) << c.text.substr(0, 60);
    EXPECT_EQ(outcome(require_http_url(c.text)), c.provider) << c.text.substr(0, 60);
  }
}

TEST(UrlRules, NormalisesSchemeHostAndPort) {
  Result<ParsedUrl> url = parse_absolute_url("HTTP://127.1/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "127.0.0.1");
  // The text names no port, so 80 comes from the scheme.
  EXPECT_EQ(url->port, 80);
  EXPECT_TRUE(is_loopback_http_url(*url));

  Result<ParsedUrl> upper = parse_absolute_url("https://EXAMPLE.com:443/a");
  Result<ParsedUrl> plain = parse_absolute_url("https://example.com/b");
  ASSERT_TRUE(upper && plain);
  EXPECT_EQ(upper->host, "example.com");
  // One side spells out port 443 and an upper-case host, the other neither; normalising has to
  // make them equal.
  EXPECT_TRUE(same_origin(*upper, *plain));
}

TEST(UrlRules, SecureRedirectTargets) {
  struct Case {
    const char* start;
    const char* target;
    bool secure;
  };
  // The loopback rows vary one thing at a time: path, port, then host. Changing the path alone
  // keeps the origin, so that row is the one allowed.
  const Case cases[] = {
      {"https://a.example/", "https://b.example/", true},
      {"https://a.example/", "http://a.example/", false},
      {"https://a.example/", "http://127.0.0.1/", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:9090/b", false},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/b", false},
      {"http://example.com/a", "http://example.com/b", false},
  };
  for (const Case& c : cases) {
    Result<ParsedUrl> start = parse_absolute_url(c.start);
    Result<ParsedUrl> target = parse_absolute_url(c.target);
    ASSERT_TRUE(start && target);
    EXPECT_EQ(is_secure_redirect_target(*start, *target), c.secure) << c.start << " -> " << c.target;
  }
}

TEST(UrlRules, RedactionDropsTokens) {
  EXPECT_EQ(redact_url("https://user:pw@example.com/sub?token=secret#x"), "https://example.com/sub");
  // The "@" stands behind the first slash of the path, so it is no user data and must survive.
  EXPECT_EQ(redact_url("https://example.com/a@b?t=1"), "https://example.com/a@b");
  EXPECT_EQ(redact_url("http://127.0.0.1:9/p"), "http://127.0.0.1:9/p");
}

TEST(UrlRules, RefusedProviderAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"169.254.169.254", true}, {"169.254.0.1", true},   {"0.0.0.0", true},
      {"::", true},              {"fe80::1", true},       {"febf::1", true},
      {"::ffff:169.254.1.1", true}, {"[fe80::1]", true},
      {"64:ff9b::a9fe:a9fe", true}, {"[64:ff9b::169.254.169.254]", true}, {"64:ff9b::", true},
      {"::ffff:0:a9fe:a9fe", true}, {"::169.254.0.1", true},
      {"64:ff9b:1::a9fe:a9fe", true}, {"64:ff9b::a01:1", false},
      {"127.0.0.1", false},      {"10.0.0.1", false},     {"192.168.1.1", false},
      {"::1", false},            {"fec0::1", false},      {"169.255.0.1", false},
      {"not-an-address", false},
  };
  for (const auto& [ip, refused] : cases) EXPECT_EQ(is_refused_provider_address(ip), refused) << ip;
}

}  // namespace
}  // namespace qm
