/*
 * Checks the page server against small in-memory asset sets: which asset a path ends at, its
 * content type, and how nonces, script hashes and the host mark reach the body and the policy. The
 * fixture serves the standard files under a fixed base policy; the mark test builds its own
 * assets, and the last test renders the policy without a server.
 */
#include "host/page_server.h"

#include <regex>

#include <gtest/gtest.h>

#include "testing/test_assets.h"

namespace qm::host {
namespace {

CspPolicy base_policy() {
  return {{"default-src", {"'self'"}},
          {"script-src", {"'self'"}},
          {"style-src", {"'self'", "'unsafe-inline'"}},
          {"frame-ancestors", {"'none'"}}};
}

class PageServerTest : public ::testing::Test {
 protected:
  // Must stay declared before the server, which holds a reference to this object's table: members
  // are built in order and destroyed in reverse.
  testing::TestAssets assets_{testing::TestAssets::standard_files()};
  PageServer server_{assets_.table(), base_policy()};
};

TEST_F(PageServerTest, PathsFallBackToTheirPage) {
  struct Case {
    const char* request;
    const char* served;
  };
  // Unknown paths expect status 200 with the main page, not 404. The path with ".." is just
  // another key that the table does not hold, so it ends there as well.
  const Case cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/speed", "/speed.html"},
      {"/speed/", "/speed.html"},
      {"/nodes", "/index.html"},
      {"/assets/missing-ZZZZZZZZ.js", "/index.html"},
      {"/?x=1#y", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/assets/main-AAAAAAAA.js", "/assets/main-AAAAAAAA.js"},
  };
  for (const Case& c : cases) {
    PageResponse r = server_.serve(c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.path, c.served) << c.request;
  }
}

TEST_F(PageServerTest, ContentTypesFollowTheFile) {
  EXPECT_EQ(server_.serve("/").content_type, "text/html");
  EXPECT_EQ(server_.serve("/assets/main-AAAAAAAA.js").content_type, "text/javascript");
  EXPECT_EQ(server_.serve("/favicon.png").content_type, "image/png");
  EXPECT_EQ(server_.serve("/favicon.png").body, server_.serve("/assets/favicon-CCCCCCCC.png").body);
  // Only HTML gets a policy; a script returns before one is built.
  EXPECT_TRUE(server_.serve("/assets/main-AAAAAAAA.js").policy.empty());
}

TEST_F(PageServerTest, ScriptSourcesListSelfThenTheRecomputedHashes) {
  auto files = testing::TestAssets::standard_files();
  std::vector<std::string> expected = {testing::script_hash(files["/assets/main-AAAAAAAA.js"]),
                                       testing::script_hash(files["/assets/speed-BBBBBBBB.js"])};
  // The policy is expected to list the hashes in ascending order, whatever order the files come
  // in.
  std::sort(expected.begin(), expected.end());
  for (const char* page : {"/", "/speed"}) {
    std::string policy = server_.serve(page).policy;
    // The closing semicolon matters: it shows that nothing, such as a script nonce, follows the
    // two hashes on either page.
    std::string script_src = "script-src 'self' " + expected[0] + " " + expected[1] + ";";
    EXPECT_NE(policy.find(script_src), std::string::npos) << policy;
  }
  // The index page has no nonce, so its style sources stay as stored.
  EXPECT_NE(server_.serve("/").policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

TEST_F(PageServerTest, EverySpeedPageResponseCarriesFreshNonces) {
  // Nonces are 64-bit numbers written in decimal, so digits are enough to match them.
  std::regex nonce_re("nonce=\"(\\d+)\"");
  auto nonces = [&](const PageResponse& r) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), nonce_re); it != std::sregex_iterator(); ++it) {
      found.push_back((*it)[1]);
    }
    return found;
  };
  // Both requests resolve to "/speed.html", so any difference between the nonces comes from the
  // response and not from the asset.
  PageResponse first = server_.serve("/speed");
  PageResponse second = server_.serve("/speed.html");
  std::vector<std::string> a = nonces(first), b = nonces(second);
  // Stops the test here if the count is off, since the lines below index both vectors.
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(a[0], a[1]) << "each placeholder gets its own number";
  EXPECT_NE(a[0], b[0]) << "each response gets new numbers";
  // Nonces are appended after the stored sources, in the order their placeholders stand in the
  // page.
  EXPECT_NE(first.policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + a[0] + "' 'nonce-" + a[1] + "';"),
            std::string::npos)
      << first.policy;
  EXPECT_EQ(first.body.find("__QM_STYLE_NONCE__"), std::string::npos);
}

// A page tells the client's server from a plain file server by this mark.
TEST(PageServerMark, HtmlPagesCarryTheServersMark) {
  // Both files contain the placeholder, so the test shows that replacement depends on the ".html"
  // suffix and not on the content.
  testing::TestAssets assets({{"/index.html", "<meta name=\"quenmoor-host\" content=\"__QM_PAGE_HOST__\"><div id=app>"},
                              {"/assets/mark.js", "'__QM_PAGE_HOST__'"}});
  PageServer server(assets.table(), base_policy());
  EXPECT_EQ(server.serve("/").body, "<meta name=\"quenmoor-host\" content=\"client\"><div id=app>");
  EXPECT_EQ(server.serve("/assets/mark.js").body, "'__QM_PAGE_HOST__'") << "only pages are marked";
}

TEST(PageServerPolicy, RendersDirectivesInOrderWithoutTrailingSemicolon) {
  EXPECT_EQ(render_policy(base_policy()),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
}

}  // namespace
}  // namespace qm::host
