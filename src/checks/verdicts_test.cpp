// The verdict rules and their helpers as tables of small answers.

#include "checks/verdicts.h"

#include <gtest/gtest.h>

#include <string>

#include "checks/verdict_helpers.h"

namespace qm::checks {
namespace {

using S = UnlockStatus;

// The default address is neutral, so rules that read only the body or status need no address. The
// strings are taken by value and moved into the answer.
UnlockResponse page(std::uint16_t status, std::string body, std::string final_url = "https://example.test/") {
  UnlockResponse r;
  r.status = status;
  r.body = std::move(body);
  r.final_url = std::move(final_url);
  return r;
}

// For rules that judge the final address, which is why it comes first here. The default body is
// filled but carries no marker, so the address and status decide.
UnlockResponse at(std::string final_url, std::uint16_t status = 200, std::string body = "<html></html>") {
  return page(status, std::move(body), std::move(final_url));
}

// The kind given here is what the rules later report as the error code of an unreachable outcome.
UnlockResponse failed(std::string kind) { return failed_response(kind); }

// The wanted outcome without its message, which follows from the status. In the tables a blocked
// row carries the code "region", an undecided page carries "page" and an available one has no
// code.
struct Expect {
  S status;
  std::string region;
  std::string code;
};

// Compares statuses as text, so a failure prints words instead of enum numbers. The message is
// derived from the wanted status, which checks it in every case without spelling it out. The label
// names the failing row, since many rows share this one function.
void expect_outcome(const UnlockOutcome& got, const Expect& want, const std::string& label) {
  EXPECT_EQ(status_text(got.status), status_text(want.status)) << label;
  EXPECT_EQ(got.region, want.region) << label;
  EXPECT_EQ(got.error_code, want.code) << label;
  EXPECT_EQ(got.message, status_message(want.status)) << label;
}

// The limits are two or three letters, with no letter or digit straight after them. USAX fails on
// its fourth letter and US1 on its digit, while a hyphen, underscore, quote, line feed or
// non-ASCII byte ends the code cleanly.
TEST(VerdictHelpers, NormalizeRegion) {
  const std::pair<std::string, std::string> cases[] = {
      {"us", "US"},   {"GBR", "GBR"}, {"US-CA", "US"}, {"de-en", "DE"}, {"en_US", "EN"}, {"USAX", ""},
      {"U1", ""},     {"US1", ""},    {"1US", ""},     {"U", ""},       {"", ""},          {"us\xC3\xA9", "US"},
      {"JP\n", "JP"}, {"tw\"", "TW"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_region(in), out) << in;
}

// Both readers look at the first quoted key only, and these cases fix what that means for wrong
// types, escapes, long values and missing quotes.
TEST(VerdictHelpers, TextAndBoolFieldsReadOnlyTheFirstQuotedKey) {
  EXPECT_EQ(extract_text_field(R"({"country" : "TW"})", "country", 16), "TW");
  EXPECT_EQ(extract_text_field(R"({"country" : TW})", "country", 16), "");
  // The first country holds a number, so the result is empty even though a later one has a text
  // value. Searching on would return TW here.
  EXPECT_EQ(extract_text_field(R"({"country":1,"x":{"country":"TW"}})", "country", 16), "");
  // The limit of 16 characters cuts the value after the letter p.
  EXPECT_EQ(extract_text_field(R"({"k":"abcdefghijklmnopqrstuvwxyz0123456789ABCD"})", "k", 16), "abcdefghijklmnop");
  // The backslash doesn't protect the quote after it, so the value ends there and keeps the
  // backslash.
  EXPECT_EQ(extract_text_field(R"({"k":"a\"b"})", "k", 16), "a\\");
  EXPECT_EQ(extract_text_field("{\"k\":\xE3\x80\x80\"v\"}", "k", 16), "v") << "Unicode white space is skipped";
  EXPECT_EQ(extract_text_field(R"({"k":"open)", "k", 16), "open") << "a value without its closing quote";
  EXPECT_EQ(extract_bool_field(R"({"isAllowed": true})", "isAllowed"), true);
  EXPECT_EQ(extract_bool_field(R"({"isAllowed":false})", "isAllowed"), false);
  // The flag must be a bare word; a quoted "true" gives no value at all, which differs from false.
  EXPECT_EQ(extract_bool_field(R"({"isAllowed":"true"})", "isAllowed"), std::nullopt);
  EXPECT_EQ(extract_bool_field(R"({"other":true})", "isAllowed"), std::nullopt);
}

// Pieces are counted from 0 with the scheme as the first, so in these addresses index 3 is the
// first piece of the path.
TEST(VerdictHelpers, PathSegmentsChallengesAndErrorCodes) {
  // The slashes inside the query must not count as path pieces, so the query has to be dropped
  // before splitting.
  EXPECT_EQ(url_path_segment("https://h.test/intl/x?q=/a/b", 3), "intl");
  EXPECT_EQ(url_path_segment("https://h.test/intl/x?q=/a/b", 4), "x");
  // With a trailing slash piece 3 exists but is empty, and without one it is missing. Both give
  // the same empty text, so callers can't tell them apart.
  EXPECT_EQ(url_path_segment("https://h.test/", 3), "");
  EXPECT_EQ(url_path_segment("https://h.test", 3), "");
  EXPECT_TRUE(detect_cf_challenge("<title>Just a moment...</title>"));
  // The challenge test ignores case, and a passing mention of "a moment" is not enough for it.
  EXPECT_TRUE(detect_cf_challenge("<div id=CF-Challenge>"));
  EXPECT_FALSE(detect_cf_challenge("a moment"));
  // An unfamiliar status text falls back to unknown, but the region and code are still kept after
  // cleaning: the space and the exclamation mark are dropped, leaving http403.
  UnlockOutcome odd = outcome_from_status("weird", "us", "http 403!");
  EXPECT_EQ(odd.status, S::kUnknown);
  EXPECT_EQ(odd.message, "unlock.unknown");
  EXPECT_EQ(odd.region, "US");
  EXPECT_EQ(odd.error_code, "http403");
  // Forty allowed characters are cut to the limit of 32.
  EXPECT_EQ(clean_error_code(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(outcome_from_status("region_blocked", "", "region").message, "unlock.regionBlocked");
}

// Walks through the four combinations of web and app refusal, then the failures. The refusal
// bodies use upper case on purpose, since the rule searches for lower-case words while ignoring
// case.
TEST(Verdicts, ChatgptCombinesTheWebAndTheAppAnswers) {
  const UnlockResponse ok = page(200, "{}");
  const UnlockResponse web_blocked = page(200, R"({"error":"UNSUPPORTED_COUNTRY"})");
  const UnlockResponse app_blocked = page(200, "VPN detected");
  expect_outcome(evaluate_chatgpt(web_blocked, app_blocked), {S::kRegionBlocked, "", "region"}, "both");
  expect_outcome(evaluate_chatgpt(web_blocked, ok), {S::kPartial, "", "app-only"}, "web");
  expect_outcome(evaluate_chatgpt(ok, app_blocked), {S::kPartial, "", "web-only"}, "app");
  expect_outcome(evaluate_chatgpt(ok, ok), {S::kAvailable, "", ""}, "none");
  // A good second answer doesn't make up for a failed first one; the verdict stays unknown instead
  // of guessing from one side.
  expect_outcome(evaluate_chatgpt(failed("timeout"), ok), {S::kUnknown, "", "partial-response"}, "one failed");
  // The two kinds differ, so the expected "connect" shows that the first answer supplies the code.
  expect_outcome(evaluate_chatgpt(failed("connect"), failed("timeout")), {S::kUnreachable, "", "connect"}, "both");
  // A challenge on either answer is enough, and its 403 status plays no part.
  expect_outcome(evaluate_chatgpt(ok, page(403, "Just a moment")), {S::kUnknown, "", "challenge"}, "challenge");
}

// Each row sets signs against each other to fix the order of the tests. The phrase beats the 403,
// the 451 beats the word, and the word doesn't rescue a 404 because only statuses from 200 to 399
// can prove the service.
TEST(Verdicts, MarkerPagePrecedence) {
  const std::vector<std::string_view> words = {"copilot"};
  const std::vector<std::string_view> phrases = {"not available in your region"};
  const struct {
    UnlockResponse answer;
    Expect want;
  } cases[] = {
      {page(403, "Copilot is not available in your region"), {S::kRegionBlocked, "", "region"}},
      {page(451, "Copilot"), {S::kRegionBlocked, "", "region"}},
      {page(404, "Copilot"), {S::kUnknown, "", "page"}},
      {page(302, "copilot"), {S::kAvailable, "", ""}},
      {page(503, ""), {S::kUnreachable, "", "http_503"}},
      {page(403, ""), {S::kUnreachable, "", "http_403"}},
      {page(200, "just a moment"), {S::kUnknown, "", "challenge"}},
      {failed("timeout"), {S::kUnreachable, "", "timeout"}},
  };
  for (const auto& c : cases) {
    // The status serves as the label, so the two 403 rows and the failed row are best told apart
    // by their expected values.
    expect_outcome(evaluate_marker_page(c.answer, words, phrases), c.want, std::to_string(c.answer.status));
  }
  // The body holds both the proving word and a refusal phrase, and the refusal wins. This also
  // checks the phrase list that the perplexity rule passes on.
  expect_outcome(evaluate_perplexity(page(200, "Perplexity is not available in your country")),
                 {S::kRegionBlocked, "", "region"}, "perplexity");
}

// Each service gets at least one accepting and one refusing page, plus the boundary cases of its
// own way of matching.
TEST(Verdicts, AiServicesReadTheirPages) {
  expect_outcome(evaluate_claude(at("https://claude.ai/app-unavailable-in-region")), {S::kRegionBlocked, "", "region"},
                 "claude blocked");
  expect_outcome(evaluate_claude(at("https://claude.ai/login")), {S::kAvailable, "", ""}, "claude path");
  // The host is in upper case and has no trailing slash, which covers both the lower-casing and
  // the comparison with the bare root.
  expect_outcome(evaluate_claude(at("https://CLAUDE.ai")), {S::kAvailable, "", ""}, "claude root");
  // The host begins with the expected name but continues with a dot, so it is neither the root nor
  // the root with a slash.
  expect_outcome(evaluate_claude(at("https://claude.ai.evil.test/")), {S::kUnknown, "", "page"}, "claude lookalike");
  expect_outcome(evaluate_gemini(at("https://gemini.google.com/unsupported")), {S::kRegionBlocked, "", "region"},
                 "gemini unsupported");
  expect_outcome(evaluate_gemini(at("https://www.google.cn/")), {S::kRegionBlocked, "CN", "region"}, "gemini cn");
  // The availability text alone is enough; the missing region marker only leaves the region empty.
  expect_outcome(evaluate_gemini(page(200, "x 45631641,null,true y")), {S::kAvailable, "", ""}, "gemini no marker");
  expect_outcome(evaluate_gemini(page(200, "45631641,null,true ,2,1,200,\"SG\"")), {S::kAvailable, "SG", ""},
                 "gemini region");
  // A filled page without the availability text is a refusal, while the empty 500 on the next line
  // tells nothing and stays unknown.
  expect_outcome(evaluate_gemini(page(200, "<html>")), {S::kRegionBlocked, "", "region"}, "gemini other page");
  expect_outcome(evaluate_gemini(page(500, "")), {S::kUnknown, "", "page"}, "gemini empty");
  expect_outcome(evaluate_metaai(page(200, "AbraGeoBlockedErrorRoot")), {S::kRegionBlocked, "", "region"}, "meta");
  // The code en_US is split at the underscore and gives US; without an underscore, as in the case
  // below, the language alone is not taken for a region.
  expect_outcome(evaluate_metaai(page(200, R"(KadabraRootContainer "code":"en_US")")), {S::kAvailable, "US", ""},
                 "meta us");
  expect_outcome(evaluate_metaai(page(200, R"(KadabraRootContainer "code":"en")")), {S::kAvailable, "", ""},
                 "meta no underscore");
}

// Covers the pairs of page states. When both pages show the error text the outcome is partial even
// at 403, one playable page is enough, a refusal needs both pages, and one timeout spoils the
// pair. The region may come from the second page when the first has none.
TEST(Verdicts, NetflixMatrix) {
  const std::string oh_no = "Oh no! This title is not available";
  const std::string playable = R"({"id":"US","countryName":"United States"})";
  const struct {
    UnlockResponse first, second;
    Expect want;
    const char* label;
  } cases[] = {
      {page(403, oh_no), page(403, oh_no), {S::kPartial, "", "catalog"}, "both oh no, even 403"},
      {page(200, oh_no), page(200, playable), {S::kAvailable, "US", ""}, "second playable"},
      {page(200, "NetflixPlayer"), page(200, oh_no), {S::kAvailable, "", ""}, "second marker"},
      {page(451, "x"), page(403, "y"), {S::kRegionBlocked, "", "region"}, "refused both"},
      {page(451, "x"), page(200, "y"), {S::kUnknown, "", "page"}, "refused one"},
      {page(200, playable), failed("timeout"), {S::kUnknown, "", "partial-response"}, "second timed out"},
      {failed("timeout"), failed("timeout"), {S::kUnreachable, "", "timeout"}, "first timed out"},
      {page(200, "x"), page(200, playable), {S::kAvailable, "US", ""}, "region of the second page"},
  };
  for (const auto& c : cases) expect_outcome(evaluate_netflix(c.first, c.second), c.want, c.label);
}

// Fixes which id belongs to a country name: the nearest one before it, in quotes, and within 48
// bytes.
TEST(Verdicts, NetflixRegionWindow) {
  EXPECT_EQ(extract_netflix_region(R"({"id":"GB","x":1,"id":"US","countryName":"U"})"), "US") << "last id wins";
  // The first country name is preceded by a numeric id, which doesn't match, so the search has to
  // go on to the second one to find JP.
  EXPECT_EQ(extract_netflix_region(R"({"id":12,"countryName":"X"} {"id":"JP","countryName":"Japan"})"), "JP");
  // The id starts at byte 1 and the name at byte 70, so the window begins at byte 22 and misses
  // it.
  std::string far = R"({"id":"FR")" + std::string(60, ' ') + R"("countryName":"F"})";
  EXPECT_EQ(extract_netflix_region(far), "") << "outside the 48-byte window";
  // The window would start inside a three-byte character.
  std::string split = "\xE2\x82\xAC" + std::string(36, ' ') + R"("id":"DE","countryName")";
  // Two more bytes put the name at byte 51, so the window would start at byte 3, the second byte
  // of the three-byte character. It is moved on to byte 5, and the id is still inside.
  split = std::string(2, 'x') + split;
  EXPECT_EQ(extract_netflix_region(split), "DE");
}

// The device answer is judged first and can end the check alone; only then do the address, the
// country and the flag of the home page matter.
TEST(Verdicts, DisneyDevicesThenHome) {
  const UnlockResponse ok = page(200, "{}");
  const UnlockResponse home = page(200, R"({"countryCode":"US","inSupportedLocation":true})");
  // The home page here would be available, so the expected refusal shows that the device answer
  // wins.
  expect_outcome(evaluate_disney(page(403, ""), home), {S::kRegionBlocked, "", "region"}, "403");
  expect_outcome(evaluate_disney(page(200, "FORBIDDEN-LOCATION"), home), {S::kRegionBlocked, "", "region"}, "body");
  expect_outcome(evaluate_disney(ok, std::nullopt), {S::kUnknown, "", "page"}, "no home");
  expect_outcome(evaluate_disney(ok, home), {S::kAvailable, "US", ""}, "home");
  // The body has no location flag, so the address alone must cause the refusal, and the country is
  // still reported.
  expect_outcome(evaluate_disney(ok, at("https://www.disneyplus.com/preview", 200, R"({"countryCode":"NL"})")),
                 {S::kRegionBlocked, "NL", "region"}, "preview");
  expect_outcome(evaluate_disney(ok, page(200, R"({"countryCode":"BR","inSupportedLocation":false})")),
                 {S::kPartial, "BR", "catalog"}, "unsupported");
  // A true flag without a country isn't enough to be available.
  expect_outcome(evaluate_disney(ok, page(200, R"({"inSupportedLocation":true})")), {S::kUnknown, "", "page"},
                 "no country");
  // A failed device request ends as unreachable with its own kind, although a good home page is at
  // hand.
  expect_outcome(evaluate_disney(failed("connect"), home), {S::kUnreachable, "", "connect"}, "failed");
}

// The rules run while the table is built and the loop only compares. Several rows hold two signs
// at once to fix their order, such as the offer beside the refusal phrase, or the offer beside
// challenge wording. The prime row with a false value shows that the key's presence alone refuses.
// The last dazn row has no flag, only the breach text.
TEST(Verdicts, StreamingFirstGroup) {
  const struct {
    UnlockOutcome got;
    Expect want;
    const char* label;
  } cases[] = {
      {evaluate_youtube(page(200, "ad-free Premium is not available in your country")), {S::kRegionBlocked, "", "region"}, "yt both"},
      {evaluate_youtube(page(200, R"(Just a moment ad-free "INNERTUBE_CONTEXT_GL":"JP")")), {S::kAvailable, "JP", ""}, "yt challenge"},
      {evaluate_youtube(page(200, "www.google.cn ad-free")), {S::kRegionBlocked, "CN", "region"}, "yt cn"},
      {evaluate_youtube(page(200, "just a moment")), {S::kUnknown, "", "challenge"}, "yt challenge only"},
      {evaluate_prime(page(200, R"("IsServiceRestricted":false,"currentTerritory":"US")")), {S::kRegionBlocked, "", "region"}, "prime"},
      {evaluate_prime(page(200, R"("currentTerritory":"DE")")), {S::kAvailable, "DE", ""}, "prime de"},
      {evaluate_max(page(200, R"(countryCode=gb&x "countryCode":"US")")), {S::kAvailable, "GB", ""}, "max query"},
      {evaluate_max(page(200, R"(countryCode=1 "countryCode":"US")")), {S::kAvailable, "US", ""}, "max field"},
      {evaluate_max(page(200, "isn't available in your region")), {S::kRegionBlocked, "", "region"}, "max"},
      {evaluate_paramount(at("https://www.paramountplus.com/intl/")), {S::kRegionBlocked, "", "region"}, "pp intl"},
      {evaluate_paramount(at("https://www.paramountplus.com")), {S::kAvailable, "US", ""}, "pp root"},
      {evaluate_paramount(at("https://www.paramountplus.com/gb/")), {S::kAvailable, "GB", ""}, "pp gb"},
      {evaluate_paramount(at("https://www.paramountplus.com/abcd/")), {S::kUnknown, "", "page"}, "pp four"},
      {evaluate_paramount(at("https://www.paramountplus.com/", 301)), {S::kUnknown, "", "page"}, "pp 301"},
      {evaluate_peacock(at("https://www.peacocktv.com/unavailable")), {S::kRegionBlocked, "", "region"}, "peacock"},
      {evaluate_peacock(at("https://www.peacocktv.com/")), {S::kAvailable, "", ""}, "peacock ok"},
      {evaluate_hulu(at("https://id.hulu.jp/", 403)), {S::kRegionBlocked, "", "region"}, "hulu 403"},
      {evaluate_hulu(at("https://www.hulu.jp/restrict")), {S::kRegionBlocked, "", "region"}, "hulu restrict"},
      {evaluate_hulu(at("https://id.hulu.jp/")), {S::kAvailable, "JP", ""}, "hulu"},
      {evaluate_dazn(page(200, R"({"isAllowed": true})")), {S::kAvailable, "", ""}, "dazn no country"},
      {evaluate_dazn(page(200, R"({"GeolocatedCountry":"fr","isAllowed":false})")), {S::kRegionBlocked, "FR", "region"}, "dazn"},
      {evaluate_dazn(page(200, "{}")), {S::kUnknown, "", "page"}, "dazn none"},
      {evaluate_dazn(page(200, "Security policy has been breached")), {S::kRegionBlocked, "", "region"}, "dazn breach"},
  };
  for (const auto& c : cases) expect_outcome(c.got, c.want, c.label);
}

// The rows separate real codes from runs that aren't one number. Quoted digits, a lone minus,
// "1-2" and a value too large for 64 bits are all unknown with "page", whereas -404 parses and is
// reported as its own code.
TEST(Verdicts, BilibiliCodes) {
  const struct {
    const char* body;
    Expect want;
  } cases[] = {
      {R"({"code":0})", {S::kAvailable, "", ""}},
      {R"({"code" : -0})", {S::kAvailable, "", ""}},
      {R"({"code":-10403})", {S::kRegionBlocked, "", "region"}},
      {R"({"code":-404})", {S::kUnknown, "", "-404"}},
      {R"({"code":"0"})", {S::kUnknown, "", "page"}},
      {R"({"code":-})", {S::kUnknown, "", "page"}},
      {R"({"code":1-2})", {S::kUnknown, "", "page"}},
      {R"({"code":99999999999999999999})", {S::kUnknown, "", "page"}},
      {R"({"message":"x"})", {S::kUnknown, "", "page"}},
  };
  // The body doubles as the label, so a failure shows the exact input.
  for (const auto& c : cases) expect_outcome(evaluate_bilibili(page(200, c.body)), c.want, c.body);
}

// One table for the regional services and the general sites. Rows in pairs show where a missing
// value differs from a foreign one: a body without a country is unknown for kktv but refused for
// abema, and an empty body is unknown for abema.
TEST(Verdicts, StreamingSecondGroupAndOthers) {
  UnlockResponse iqiyi = page(200, "mod=tw");
  // The wanted cookie sits in the middle of the line, after another cookie's attributes, so this
  // also checks that the value stops at the semicolon. The value ntw is reported as TW.
  iqiyi.header_text = "QC005=1; Path=/; mod=ntw; Domain=iq.com\n";
  // Cutting this value to 8 characters leaves "usxxxxxx". More than three letters are still there,
  // so it gives no region instead of US.
  UnlockResponse long_mod = page(200, "mod=usxxxxxxxxx");
  const struct {
    UnlockOutcome got;
    Expect want;
    const char* label;
  } cases[] = {
      {evaluate_abema(page(200, R"({"isoCountryCode":"JP"})")), {S::kAvailable, "JP", ""}, "abema jp"},
      {evaluate_abema(page(200, R"({"isoCountryCode":"US"})")), {S::kPartial, "US", "catalog"}, "abema us"},
      {evaluate_abema(page(200, "{}")), {S::kRegionBlocked, "", "region"}, "abema none"},
      {evaluate_abema(page(200, "")), {S::kUnknown, "", "page"}, "abema empty"},
      {evaluate_bahamut(page(200, "d"), page(200, "{}"), std::nullopt), {S::kRegionBlocked, "", "region"}, "baha no sn"},
      {evaluate_bahamut(page(200, "d"), failed("timeout"), std::nullopt), {S::kUnknown, "", "partial-response"}, "baha token timeout"},
      {evaluate_bahamut(page(200, "d"), page(200, "animeSn"), page(200, R"(<div data-geo="TW">)")), {S::kAvailable, "TW", ""}, "baha"},
      {evaluate_bahamut(page(200, "d"), std::nullopt, std::nullopt), {S::kUnknown, "", "page"}, "baha no token"},
      {evaluate_bahamut(page(200, "d"), page(200, "animeSn"), failed("connect")), {S::kUnknown, "", "partial-response"}, "baha home"},
      {evaluate_bbc(page(200, "geolocation vs-hls-push-uk")), {S::kRegionBlocked, "", "region"}, "bbc both"},
      {evaluate_bbc(page(200, "vs-hls-push-uk")), {S::kAvailable, "GB", ""}, "bbc"},
      {evaluate_iqiyi(iqiyi), {S::kAvailable, "TW", ""}, "iqiyi header first"},
      {evaluate_iqiyi(page(200, "mod=intl")), {S::kUnknown, "", "page"}, "iqiyi intl"},
      {evaluate_iqiyi(long_mod), {S::kUnknown, "", "page"}, "iqiyi cut to 8"},
      {evaluate_iqiyi(page(200, "xmod=sg;")), {S::kAvailable, "SG", ""}, "iqiyi suffix name"},
      {evaluate_kktv(page(200, R"({"country":"TW"})")), {S::kAvailable, "TW", ""}, "kktv"},
      {evaluate_kktv(page(200, R"({"country":"JP"})")), {S::kRegionBlocked, "JP", "region"}, "kktv jp"},
      {evaluate_kktv(page(200, "{}")), {S::kUnknown, "", "page"}, "kktv none"},
      {evaluate_mytvsuper(page(200, R"({"country_code":"HK"})")), {S::kAvailable, "HK", ""}, "mytv"},
      {evaluate_mytvsuper(page(200, R"({"country_code":"US"})")), {S::kRegionBlocked, "US", "region"}, "mytv us"},
      {evaluate_viu(at("https://www.viu.com/ott/no-service", 500)), {S::kRegionBlocked, "", "region"}, "viu"},
      {evaluate_viu(at("https://www.viu.com/ott/hk")), {S::kAvailable, "HK", ""}, "viu hk"},
      {evaluate_viu(at("https://www.viu.com/ott/hk", 301)), {S::kUnknown, "", "page"}, "viu 301"},
      {evaluate_spotify(at("https://www.spotify.com/de-en/")), {S::kAvailable, "DE", ""}, "spotify"},
      {evaluate_spotify(at("https://www.spotify.com/")), {S::kUnknown, "", "page"}, "spotify no piece"},
      {evaluate_spotify(at("https://www.spotify.com/us/", 200, "just a moment")), {S::kUnknown, "", "page"}, "spotify challenge"},
      {evaluate_tiktok(page(200, R"(Just a moment "region":"US")")), {S::kUnknown, "", "challenge"}, "tiktok challenge"},
      {evaluate_tiktok(page(200, "just a moment, not available in your region")), {S::kRegionBlocked, "", "region"}, "tiktok phrase"},
      {evaluate_tiktok(page(200, R"("region":"US")")), {S::kAvailable, "US", ""}, "tiktok"},
      {evaluate_apple(page(200, "US\n")), {S::kAvailable, "US", ""}, "apple"},
      {evaluate_apple(page(200, "USAX")), {S::kUnknown, "", "page"}, "apple four"},
      {evaluate_apple(page(200, "<html>US</html>")), {S::kUnknown, "", "page"}, "apple html"},
      {evaluate_wikipedia(page(200, "You have been banned")), {S::kRegionBlocked, "", "region"}, "wiki"},
      {evaluate_wikipedia(page(200, "Wikipedia:Sandbox")), {S::kAvailable, "", ""}, "wiki ok"},
      {evaluate_wikipedia(page(403, "")), {S::kUnknown, "", "page"}, "wiki 403"},
      {evaluate_reddit(at("https://other.test/")), {S::kUnknown, "", "page"}, "reddit elsewhere"},
      {evaluate_reddit(at("https://www.reddit.com/")), {S::kAvailable, "", ""}, "reddit"},
      {evaluate_reddit(at("https://www.reddit.com/", 403)), {S::kRegionBlocked, "", "region"}, "reddit 403"},
      {evaluate_reddit(failed("timeout")), {S::kUnreachable, "", "timeout"}, "reddit failed"},
  };
  // As in the first streaming table, the outcomes are already computed at this point, so the label
  // is the only hint to the input of a failing row.
  for (const auto& c : cases) expect_outcome(c.got, c.want, c.label);
}

// Compares the full text, so a missing, renamed or reordered member fails. The members are
// expected in alphabetical order, and the empty error code and region are written as empty
// strings, not left out.
TEST(Records, ResultJsonHasEveryMember) {
  UnlockResult result;
  result.service_id = "netflix";
  result.node_id = "hk-01";
  result.status = S::kAvailable;
  result.message = "unlock.available";
  // The largest 64-bit value must come out digit for digit; going through a signed integer or a
  // double would change it.
  result.latency_ms = UINT64_MAX;
  result.tested_at = 1'700'000'000'000;
  EXPECT_EQ(dump_json(serialize_unlock_result(result)),
            R"({"errorCode":"","latencyMs":18446744073709551615,"message":"unlock.available","nodeId":"hk-01",)"
            R"("region":"","serviceId":"netflix","status":"available","testedAt":1700000000000})");
}

}  // namespace
}  // namespace qm::checks
