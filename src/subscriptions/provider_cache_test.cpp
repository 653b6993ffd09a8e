/*
 * Tests the provider cache from its pure rules up to the whole command. Header checks, key text
 * and the freshness boundary are tested without a server; the fixture then runs real downloads
 * from a local endpoint server into a temporary directory. Many of those tests plant a file under
 * the name the cache would use and tell from the answer whether it came from disk or from the
 * network. The later ones add the caller's size limit, the text and "mrs" formats, and the command
 * with its arguments and data directory.
 */
#include "subscriptions/provider_cache.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "host/state_store.h"
#include "net/endpoints.h"
#include "subscriptions/subscriptions_commands.h"
#include "testing/endpoints_suite.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kUrlInvalid = "native.subscriptionUrlInvalid";

TEST(ProviderHeaders, RuleTable) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  // 8,192 bytes is the longest value accepted and 8,193 the first refused. Bytes from 0x80 up pass
  // in a value ("X-Utf8") but not in a name, and the forbidden names are tried in several letter
  // cases.
  const Case cases[] = {
      {"Authorization", "Bearer x", true},
      {"content-type", "text/plain", true},
      {"X-Tab", "a\tb", true},
      {"X-Utf8", "\xC3\xA4", true},
      {"X-Max", std::string(8'192, 'v'), true},
      {"X-Over", std::string(8'193, 'v'), false},
      {"X-Lf", "a\nb", false},
      {"X-Del", "a\x7f", false},
      {"Host", "h", false},
      {"HOST", "h", false},
      {"Connection", "close", false},
      {"content-LENGTH", "1", false},
      {"Transfer-Encoding", "chunked", false},
      {"", "v", false},
      {"bad name", "v", false},
      {"bad:name", "v", false},
      {"na\xC3\xA4me", "v", false},
  };
  for (const Case& c : cases) {
    // Each row is built alone, so a refusal can come only from that row's header.
    Result<RequestHeaderMap> built = build_provider_request_headers({{c.name, c.value}});
    EXPECT_EQ(built.has_value(), c.ok) << c.name;
    if (!built) {
      // Refused as the header it is, naming it, never as a bad address.
      EXPECT_EQ(built.error().key, "native.providerHeaderInvalid") << c.name;
    }
  }
  // Lower-cased names, and of two that differ only in case the later in byte order wins.
  Result<RequestHeaderMap> merged = build_provider_request_headers({{"X-Id", "upper"}, {"x-id", "lower"}, {"User-Agent", "me"}});
  ASSERT_TRUE(merged);
  // 'X' (0x58) sorts before 'x' (0x78), so "x-id" is visited second and its value stays.
  EXPECT_EQ(*merged, (RequestHeaderMap{{"x-id", "lower"}, {"user-agent", "me"}}));
}

TEST(ProviderCacheKey, IsTheCompactArrayOfUrlAndHeaders) {
  // The headers are given as B, a, U and come out as B, U, a, because the map orders by byte and
  // capitals precede small letters. Tab has its short escape, newline and 0x01 take the four-digit
  // one, and the UTF-8 bytes stay raw.
  EXPECT_EQ(provider_cache_key("https://e.example/p", {{"B", "q\"\\"}, {"a", "t\tn\nc\x01"}, {"U", "\xC3\xA4"}}),
            "[\"https://e.example/p\",{\"B\":\"q\\\"\\\\\",\"U\":\"\xC3\xA4\",\"a\":\"t\\tn\\u000ac\\u0001\"}]");
  // Without headers the empty object is still written, so the key keeps its two-part shape.
  EXPECT_EQ(provider_cache_key("http://h/", {}), "[\"http://h/\",{}]");
  // SHA-256 of the UTF-8 key, as computed independently.
  EXPECT_EQ(provider_cache_file_name("https://example.com/p?a=1", {{"Authorization", "Bearer x"}, {"user-agent", "\xC3\xA4"}}),
            "0f71e21ae2186ed0dc250a0f5a455be563d2c5bfa923f18cf0df223a95e9c681.source");
  // Another letter case is another file, although the request sent is the same.
  EXPECT_NE(provider_cache_file_name("http://h/", {{"X-A", "1"}}), provider_cache_file_name("http://h/", {{"x-a", "1"}}));
}

TEST(ProviderCacheFreshness, Boundary) {
  // One `now` for the whole table makes each age exact, with no clock running between setup and
  // check.
  const fs::file_time_type now = fs::file_time_type::clock::now();
  struct Case {
    std::chrono::milliseconds age;
    std::uint64_t max_age;
    bool fresh;
  };
  using std::chrono::milliseconds;
  // 3,599,999 ms truncates to 3,599 s and is fresh under 3,600, while 3,600,000 ms is not. With
  // max_age 0 even a copy more than twelve years old is served, but a negative age, a time in the
  // future, is refused there too.
  const Case cases[] = {
      {milliseconds(3'599'000), 3'600, true},
      {milliseconds(3'599'999), 3'600, true},
      {milliseconds(3'600'000), 3'600, false},
      {milliseconds(0), 1, true},
      {milliseconds(1'000), 1, false},
      {milliseconds(400'000'000'000), 0, true},
      {milliseconds(-1'000), 0, false},
      {milliseconds(-1'000), 3'600, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_copy_is_fresh(now - c.age, now, c.max_age), c.fresh) << c.age.count() << " " << c.max_age;
  }
}

// GoogleTest builds a new fixture object for each test, so cache_ starts empty and a copy stored
// by one test cannot answer another.
class ProviderCache : public test::EndpointsSuite {
 protected:
  DownloadOptions options() const {
    DownloadOptions o;
    o.ca_file = server_->ca_file().string();
    return o;
  }
  // Passes no size limit, so the default of 0 leaves kProviderBodyLimit as the bound.
  Result<std::string> cached(const std::string& url, const ProviderHeaders& headers, std::uint64_t max_age, bool force) {
    return fetch_provider_cached(cache_.path(), url, headers, max_age, force, options());
  }
  // Sets the modification time, which is what the cache takes as the download's time. A negative
  // `by` puts it in the future.
  static void age_file(const fs::path& file, std::chrono::seconds by) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
  }

  TempDir cache_;
};

TEST_F(ProviderCache, ThirtyTwoHeadersCachedUnderTheKeyAndServedWhileFresh) {
  ProviderHeaders headers;
  // Gives X-Header-100 to X-Header-130, 31 names; User-Agent makes it 32, exactly the limit.
  for (int i = 0; i < 31; ++i) headers["X-Header-" + std::to_string(100 + i)] = "v" + std::to_string(i);
  headers["User-Agent"] = "provider-agent";
  ASSERT_EQ(headers.size(), 32u);
  const std::string url = server_->https("/echo?token=1");

  Result<std::string> first = cached(url, headers, 3'600, false);
  ASSERT_TRUE(first) << first.error().describe();
  // The endpoint echoes the headers it received, which shows that all this went over the wire with
  // lower-cased names.
  Json echoed = Json::parse(*first);
  EXPECT_EQ(echoed["headers"]["x-header-100"], "v0");
  EXPECT_EQ(echoed["headers"]["user-agent"], "provider-agent");

  const fs::path file = cache_.path() / provider_cache_file_name(url, headers);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(test::read_file(file), *first);
  // Masking with perms::all leaves the permission bits, which must be exactly 0600: readable and
  // writable by the owner and nobody else.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A marker in the file shows which answers come from disk.
  test::write_file(file, "from-disk");
  age_file(file, std::chrono::seconds(3'599));
  EXPECT_EQ(cached(url, headers, 3'600, false).value_or("error"), "from-disk");
  // The same aged file again: max_age 0 puts no bound on the age.
  EXPECT_EQ(cached(url, headers, 0, false).value_or("error"), "from-disk");
  age_file(file, std::chrono::seconds(3'600));
  // value_or turns an error into "from-disk", so a failed call fails this check as well instead of
  // passing for a download.
  EXPECT_NE(cached(url, headers, 3'600, false).value_or("from-disk"), "from-disk");
  // The stale file must also have been replaced, not just passed over.
  EXPECT_NE(test::read_file(file), "from-disk");

  test::write_file(file, "from-disk");
  age_file(file, std::chrono::seconds(-60));  // from the future
  EXPECT_NE(cached(url, headers, 0, false).value_or("from-disk"), "from-disk");
  test::write_file(file, "from-disk");
  // The file was written a moment ago and any age is allowed, so `force` alone causes this
  // download.
  EXPECT_NE(cached(url, headers, 0, true).value_or("from-disk"), "from-disk");

  // The 33rd header is refused before any cache file is looked up.
  headers["X-One-Too-Many"] = "1";
  EXPECT_EQ(cached(url, headers, 3'600, false).error().key, "native.providerHeaderInvalid");
}

TEST_F(ProviderCache, OnlyARegularCopyNoLargerThanADownloadIsServed) {
  const std::string url = server_->https("/provider/default");
  const fs::path file = cache_.path() / provider_cache_file_name(url, {});
  // This forced download is the reference that the later answers are compared with.
  Result<std::string> fresh = cached(url, {}, 0, true);
  ASSERT_TRUE(fresh) << fresh.error().describe();

  // A planted copy far larger than any download is not ours: downloaded again.
  test::write_file(file, std::string(50u << 20, 'x'));
  Result<std::string> instead_of_huge = cached(url, {}, 0, false);
  ASSERT_TRUE(instead_of_huge) << instead_of_huge.error().describe();
  EXPECT_EQ(*instead_of_huge, *fresh);
  // The size on disk shows that the download took the planted file's place.
  EXPECT_EQ(fs::file_size(file), fresh->size());

  // A planted FIFO must neither hang the call nor be served.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Result<std::string> instead_of_fifo = cached(url, {}, 0, false);
  ASSERT_TRUE(instead_of_fifo) << instead_of_fifo.error().describe();
  EXPECT_EQ(*instead_of_fifo, *fresh);
  // symlink_status does not follow links, so this looks at the entry itself: the FIFO has been
  // replaced, not written into.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

  // A link to some other file is not our copy either.
  fs::remove(file);
  test::write_file(cache_.path() / "elsewhere", "not the provider");
  fs::create_symlink(cache_.path() / "elsewhere", file);
  // The age test follows the link to a file just written and finds it fresh, so it is the
  // regular-file read that turns it away.
  EXPECT_EQ(cached(url, {}, 0, false).value_or("error"), *fresh);
}

TEST_F(ProviderCache, LimitsAreCheckedBeforeTheDiskOrTheNetwork) {
  const std::string url = server_->http("/provider/default");
  // 604,800 s is 7 x 24 x 3,600, the largest max_age accepted; one second more is refused below.
  EXPECT_TRUE(cached(url, {}, 604'800, false));
  EXPECT_EQ(cached(url, {}, 604'801, false).error().key, kUrlInvalid);
  EXPECT_EQ(cached("ftp://127.0.0.1/x", {}, 0, false).error().key, kUrlInvalid);
  EXPECT_EQ(cached(url, {{"Host", "x"}}, 0, false).error().key, "native.providerHeaderInvalid");
  // The CR is what gets the value refused. The whole error text is compared, which shows that it
  // names the header and does not repeat its value.
  EXPECT_EQ(cached(url, {{"X-Split", "a\r\nHost: elsewhere"}}, 0, false).error().text(),
            R"({"key":"native.providerHeaderInvalid","values":{"name":{"literal":"X-Split"}}})");
}

TEST_F(ProviderCache, ForcedFailingDownloadNeverServesTheOldCopy) {
  const std::string url = server_->https("/provider/default");
  ASSERT_TRUE(cached(url, {}, 0, false));
  const std::string broken = server_->https("/status/500");
  // The endpoint answers 500, so no copy is stored by this call; the one below is planted by hand.
  ASSERT_FALSE(cached(broken, {}, 0, true));
  // Just written, this copy would count as fresh if a forced call looked at it.
  test::write_file(cache_.path() / provider_cache_file_name(broken, {}), "old");
  Result<std::string> forced = cached(broken, {}, 0, true);
  ASSERT_FALSE(forced);
  // The error carries the server's status, so the call failed on the download itself.
  EXPECT_NE(forced.error().text().find("500 Internal Server Error"), std::string::npos);
}

// Rule lists in wide use are larger than a subscription may be (2 MiB); a
// provider download is bounded at 16 MiB instead, both while it downloads
// and when its stored copy is served.
TEST_F(ProviderCache, ProviderBodiesAreBoundedAtSixteenMiB) {
  struct Case {
    std::string query;
    std::string key;
  };
  // 16,777,216 is 16 x 1,024 x 1,024 and still passes; one byte more does not. The "length=none"
  // rows announce no length, so there the limit has to act while the body is being read.
  const Case cases[] = {
      {"bytes=2500000", ""},
      {"bytes=16777216", ""},
      {"bytes=16777216&length=none", ""},
      {"bytes=16777217", "error.subscriptionTooLarge"},
      {"bytes=16777217&length=none", "error.subscriptionTooLarge"},
  };
  for (const Case& c : cases) {
    const std::string url = server_->https("/big?" + c.query);
    Result<std::string> got = cached(url, {}, 0, true);
    EXPECT_EQ(got ? "" : got.error().key, c.key) << c.query;
    if (!got) continue;
    // substr(6) drops "bytes=", and stoul stops at the '&', so "16777216&length=none" gives
    // 16777216.
    EXPECT_EQ(got->size(), std::stoul(c.query.substr(6)));
    // The stored copy of that size is served as it is, without a download.
    Result<std::string> stored = fetch_provider_cached(cache_.path(), url, {}, 0, false, DownloadOptions{});
    ASSERT_TRUE(stored) << c.query << ": " << stored.error().describe();
    EXPECT_EQ(stored->size(), got->size());
  }
  // The subscription itself keeps its own 2 MiB.
  EXPECT_EQ(fetch_subscription_text(server_->https("/big?bytes=2500000"), {}, false, options()).error().key,
            "error.subscriptionTooLarge");
}

// A provider past the caller's size limit (a list the page would refuse
// unread) is read no further than the limit and never stored; the refusal
// names its size where it is known: the length the answer announced, or
// the stored copy's.
TEST_F(ProviderCache, ABodyPastTheSizeLimitIsReadNoFurtherAndNamedByItsSize) {
  struct Case {
    std::string query;
    std::uint64_t limit;
    std::string key;
    std::optional<std::uint64_t> size;
  };
  // 6u << 20 is 6,291,456. A body of exactly the limit passes, and a limit of 0 means none. The
  // two "bytes=101" rows share one URL and so one cache file: the refused row must come first, or
  // the copy stored by the other would break its check that no file exists.
  const Case cases[] = {
      {"bytes=13000000", 6u << 20, "error.subscriptionTooLarge", 13'000'000},
      {"bytes=13000000&length=none", 6u << 20, "error.subscriptionTooLarge", std::nullopt},
      {"bytes=101", 100, "error.subscriptionTooLarge", 101},
      {"bytes=100", 100, "", std::nullopt},
      {"bytes=101", 0, "", std::nullopt},
  };
  for (const Case& c : cases) {
    ProviderRequest request;
    request.url = server_->https("/big?" + c.query);
    request.size_limit = c.limit;
    const fs::path file = cache_.path() / provider_cache_file_name(request.url, {});
    // No format is set, so the body is treated as text and the null decoder is not needed.
    Result<std::string> got = fetch_provider_blocking(cache_.path(), request, nullptr, options());
    EXPECT_EQ(got ? "" : got.error().key, c.key) << c.query;
    EXPECT_EQ(fs::exists(file), static_cast<bool>(got)) << c.query << ": only a body within the limit is stored";
    if (got) continue;
    const MessageValues expected =
        c.size ? MessageValues{{"size", Json(*c.size)}} : MessageValues{};
    // The full set of values is compared, so an unknown size must be absent, not reported as zero.
    EXPECT_EQ(got.error().values, expected) << c.query;
  }

  // A stored copy past the limit is refused with its own size, unread again.
  ProviderRequest request;
  // This endpoint fails any download, so a size error or a body can come only from the planted
  // copy.
  request.url = server_->https("/status/500");
  const fs::path file = cache_.path() / provider_cache_file_name(request.url, {});
  test::write_file(file, std::string(300, 'x'));
  request.size_limit = 200;
  Result<std::string> stored = fetch_provider_blocking(cache_.path(), request, nullptr, options());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().key, "error.subscriptionTooLarge");
  EXPECT_EQ(stored.error().values, (MessageValues{{"size", Json(300)}}));
  // 300 is not greater than 300, so the same copy is now served.
  request.size_limit = 300;
  EXPECT_EQ(fetch_provider_blocking(cache_.path(), request, nullptr, options()).value_or("error"), std::string(300, 'x'));
}

TEST_F(ProviderCache, SizeLimitAndFormats) {
  TempDir files;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is
  // invalid.
  test::write_file(files / "bad.yaml", "a: \xC3\x28");
  ProviderRequest request;
  request.url = server_->https("/big?bytes=101");
  request.size_limit = 0;
  EXPECT_TRUE(fetch_provider_blocking(cache_.path(), request, nullptr, options()));

  request.url = server_->https("/file?path=" + (files / "bad.yaml").string());
  // "yaml" has no branch of its own; anything but "mrs" gets the UTF-8 check.
  request.format = "yaml";
  EXPECT_EQ(fetch_provider_blocking(cache_.path(), request, nullptr, options()).error().key, "native.subscriptionNotUtf8");

  // "mrs": the behaviour is checked before the decoder runs, then its output.
  request.url = server_->https("/provider/default");
  request.format = "mrs";
  std::string output;
  int runs = 0;
  // Captures `output` by reference, so each row below changes what the same decoder returns, and
  // `runs` shows whether it was called.
  MrsDecoder decoder = [&](std::string_view) -> Result<std::string> {
    ++runs;
    return output;
  };
  request.behavior = "classical";
  EXPECT_EQ(fetch_provider_blocking(cache_.path(), request, decoder, options()).error().key,
            "native.subscriptionConvertFailed");
  // The refusal must come from the behavior check, before the decoder gets the content.
  EXPECT_EQ(runs, 0);
  request.behavior = "domain";
  struct Case {
    std::string output;
    std::string key;
  };
  // A missing, mistyped or different behavior fails as a conversion; text that is not one strict
  // document fails as invalid output. The last three rows are trailing text, arrays nested 1,000
  // deep, and 0xFF, a byte that does not occur in UTF-8.
  const Case cases[] = {
      {R"({"behavior":"domain","rules":[]} )", ""},
      {R"({"behavior":"ipcidr"})", "native.subscriptionConvertFailed"},
      {R"({"behavior":1})", "native.subscriptionConvertFailed"},
      {R"(["behavior"])", "native.subscriptionConvertFailed"},
      {R"({"behavior":"domain"} x)", "native.converterOutputInvalid"},
      {std::string(1'000, '[') + std::string(1'000, ']'), "native.converterOutputInvalid"},
      {"{\"behavior\":\"domain\",\"x\":\"\xFF\"}", "native.converterOutputInvalid"},
  };
  for (const Case& c : cases) {
    output = c.output;
    // The "classical" call already stored the body, so these rows read it from disk and vary only
    // in the decoder's output.
    Result<std::string> got = fetch_provider_blocking(cache_.path(), request, decoder, options());
    EXPECT_EQ(got ? "" : got.error().key, c.key) << c.output.substr(0, 40);
    if (got) {
      // The first row's trailing space survives, which a reserialised document would lose.
      EXPECT_EQ(*got, c.output);  // exactly as printed
    }
  }
}

TEST_F(ProviderCache, MrsIsDecodedByTheCore) {
  TempDir files;
  const std::string json = R"({"behavior":"ipcidr","payload":["10.0.0.0/8"]})";
  test::write_file(files / "set.json", json);
  tools::ChildOptions zstd;
  // Packs the JSON with the system's zstd, so the test needs /usr/bin/zstd on the machine.
  zstd.argv = {"/usr/bin/zstd", "-q", "-o", (files / "set.mrs").string(), (files / "set.json").string()};
  auto packed = tools::run_program(zstd, std::chrono::seconds(20));
  // Without a packed file the checks below would fail for an unrelated reason, so the test stops
  // here.
  ASSERT_TRUE(packed && packed->status == 0);

  ProviderRequest request;
  request.url = server_->https("/file?path=" + (files / "set.mrs").string());
  request.format = "mrs";
  request.behavior = "ipcidr";
  MrsDecoder with_core = [](std::string_view content) {
    return decode_mrs_with_core(content, [] { return Result<fs::path>(test::core_path()); });
  };
  Result<std::string> decoded = fetch_provider_blocking(cache_.path(), request, with_core, options());
  ASSERT_TRUE(decoded) << decoded.error().describe();
  // Both sides are parsed, so differences in the core's whitespace do not matter.
  EXPECT_EQ(Json::parse(*decoded), Json::parse(json));
  // "domain" is an accepted behavior, so the decoder runs; the refusal comes afterwards, because
  // its output says "ipcidr".
  request.behavior = "domain";
  EXPECT_EQ(fetch_provider_blocking(cache_.path(), request, with_core, options()).error().key,
            "native.subscriptionConvertFailed");
  // The locator's own error must come back through the decoder and the fetch with its key
  // unchanged.
  MrsDecoder missing = [](std::string_view content) {
    return decode_mrs_with_core(content, [] { return Result<fs::path>(fail("native.sidecarMissing")); });
  };
  EXPECT_EQ(fetch_provider_blocking(cache_.path(), request, missing, options()).error().key, "native.sidecarMissing");
}

TEST_F(ProviderCache, CommandWritesIntoTheDataDirectory) {
  TempDir data;
  // Declared after `data`, so it is destroyed first, while the directory it points to still
  // exists.
  test::ScopedDataDir data_dir(data.path());
  auto state = std::make_shared<host::StateStore>();
  auto endpoints = std::make_shared<Endpoints>();
  // The command makes its own download options from the call, so the test server's CA file has to
  // reach it through the managed state.
  endpoints->ca_file = server_->ca_file().string();
  state->manage(endpoints);
  host::Invoke call;
  call.cmd = "fetch_provider";
  // "format" is given as null, while "behavior" and "sizeLimit" are left out; the command must
  // take both forms as absent.
  call.state = state;
  call.args = {{"url", server_->https("/provider/default")}, {"headers", Json::object()}, {"maxAge", 60}, {"force", false},
               {"format", nullptr}};
  Result<Json> answer = fetch_provider(call);
  // "force" is required, so this call must fail even though a copy is now stored.
  call.args.erase("force");
  Result<Json> missing = fetch_provider(call);
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_TRUE(answer->is_string());
  EXPECT_FALSE(missing);
  std::vector<fs::path> stored;
  // The search is recursive because the cache directory lies somewhere below the data directory,
  // not directly at its root.
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (entry.path().extension() == ".source") stored.push_back(entry.path());
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].parent_path().filename(), "subscription-providers");
  // 64 hex digits plus the 7 characters of ".source" make 71.
  EXPECT_EQ(stored[0].filename().string().size(), 71u);
}

}  // namespace
}  // namespace qm
