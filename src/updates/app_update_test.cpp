// The update check: versions, the mirror base, package signatures, and the
// check itself against the loopback endpoints server.

#include "updates/app_update.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "host/invoke.h"
#include "host/state_store.h"
#include "testing/connection_fixture.h"
#include "testing/endpoints_suite.h"
#include "testing/update_signer.h"

namespace qm::desktop {
namespace {

using TestSigner = test::UpdateSigner;

// Percent-encodes text for use as a query value; a raw "+", "&" or "=" in a signature could be
// read as query syntax. The buffer belongs to libcurl, so it is copied and then released with
// curl_free.
std::string escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// Covers parsing and ordering together. The order column holds the exact -1, 0 or 1 that
// compare_versions returns, not just a sign.
TEST(VersionTest, OnlyAHigherVersionIsNewer) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The pairs are chosen where plain text order would mislead: 1.10.0 is above 1.9.9, and
  // pre-release 2 is below 10. A leading "v" and build metadata must make no difference.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},     {"1.2.4", "1.2.3", 1},        {"1.10.0", "1.9.9", 1},
      {"2.0.0", "10.0.0", -1},   {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-rc.1", "1.0.0-beta", 1}, {"v1.2.3", "1.2.3", 0},
      {"1.2.3+build.7", "1.2.3", 0},
  };
  for (const Case& c : cases) {
    std::optional<Version> a = parse_version(c.a), b = parse_version(c.b);
    // Both must have parsed before they are dereferenced in the comparison.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
  }
  // One way to be malformed each: too few or too many numbers, a leading zero in the core, a
  // letter, no text, an empty pre-release, and a numeric pre-release with a leading zero.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3-01"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(RebaseDownloadUrlTest, Table) {
  struct Case {
    const char* base;
    const char* download;
    const char* result;  // null: "native.updateUrlInvalid"
  };
  // The accepted rows show doubled slashes collapsing, a port being kept on a base without a path,
  // and the download's own query disappearing. The refused ones cover a base with a query, a
  // foreign scheme, a fragment or a user name, and a download address ending in "/".
  const Case cases[] = {
      {"https://mirror.example/mirror/releases/", "https://github.example/download/2.1.0/Setup.exe",
       "https://mirror.example/mirror/releases/Setup.exe"},
      {"https://m.example/mirror//", "https://a.example/x/app.exe", "https://m.example/mirror/app.exe"},
      {"http://m.example:8080", "https://a.example/x/app.exe?sig=1", "http://m.example:8080/app.exe"},
      {"https://m.example/a?x=1", "https://a.example/x/app.exe", nullptr},
      {"https://m.example/a", "https://a.example/x/", nullptr},
      {"ftp://m.example/a", "https://a.example/x/app.exe", nullptr},
      {"https://m.example/a#f", "https://a.example/x/app.exe", nullptr},
      {"https://user@m.example/a", "https://a.example/x/app.exe", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> rebased = rebase_download_url(c.base, c.download);
    if (c.result) {
      ASSERT_TRUE(rebased) << c.base;
      EXPECT_EQ(*rebased, c.result);
    } else {
      ASSERT_FALSE(rebased) << c.base;
      EXPECT_EQ(rebased.error().key, "native.updateUrlInvalid");
    }
  }
}

TEST(UpdateSignatureTest, VerifiesThePackageAndItsComment) {
  TestSigner signer("ABCDEFGH");
  TestSigner other("ZYXWVUTS");
  UpdaterConfig config;
  config.public_key = signer.public_key();
  AvailableUpdate update;
  // The verify functions read only the signature and the file name of an offer, so the other
  // fields can stay empty.
  update.file_name = "quenmoor-3.0.0.tar.gz";
  // Both signature forms, over the bytes themselves and over their digest, must pass through the
  // same call.
  for (bool prehash : {false, true}) {
    update.signature = signer.sign("package bytes", prehash, "quenmoor-3.0.0.tar.gz");
    EXPECT_TRUE(verify_update_package(config, update, "package bytes")) << prehash;
    // Just the last byte differs, and the file name still matches, so the refusal can come only
    // from the signature itself.
    Status tampered = verify_update_package(config, update, "package bytez");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().key, "native.updateSignatureInvalid");
  }
  // A genuine signature of another release of ours: the trusted comment,
  // which the global signature covers, names that release's file.
  update.signature = signer.sign("package bytes", true, "quenmoor-0.0.13.tar.gz");
  // The bytes and the key are right here. The wrong-file error, rather than the invalid-signature
  // one, shows that the signature passed and the name comparison refused it.
  Status older = verify_update_package(config, update, "package bytes");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().key, "native.updateWrongFile");
  update.signature = signer.sign("package bytes", true, "");
  EXPECT_FALSE(verify_update_package(config, update, "package bytes")) << "a comment naming no file";
  // The file name matches again, which leaves the key as the sole difference from an accepted
  // signature.
  update.signature = other.sign("package bytes", true, "quenmoor-3.0.0.tar.gz");
  EXPECT_FALSE(verify_update_package(config, update, "package bytes")) << "another key";
  update.signature = "bm90IGEgc2lnbmF0dXJl";
  EXPECT_FALSE(verify_update_package(config, update, "package bytes"));
  EXPECT_FALSE(parse_update_public_key("garbage"));
}

// Runs the real check against the local server. The running version is 2.0.0, which decides what
// counts as newer in the tests below, and the server's CA file is configured so that its https
// certificate can be accepted.
class UpdateCheckTest : public test::EndpointsSuite {
 protected:
  UpdaterConfig config() const {
    return UpdaterConfig{.endpoint = server_->https("/releases/latest/download/latest.json"),
                         .public_key = signer_.public_key(),
                         .current_version = "2.0.0",
                         .ca_file = server_->ca_file().string()};
  }
  // The wanted version and signature travel in the query, so each case can shape the manifest it
  // gets back. The signature is escaped; the version is not, so it should hold no characters
  // special to a query.
  std::string manifest(const std::string& version, const std::string& signature) const {
    return server_->https("/latest.json?version=" + version + "&signature=" + escape(signature));
  }
  // An empty proxy means a direct connection. An endpoint that is blank after trimming falls back
  // to the configured one.
  Result<std::optional<AvailableUpdate>> check(const std::string& endpoint, const std::string& base = "") const {
    return check_for_update(config(), UpdateCheck{endpoint, base, ""});
  }

  TestSigner signer_{"KEYID001"};
};

TEST_F(UpdateCheckTest, AHigherVersionIsOfferedAnEqualOneIsNot) {
  // Signing "x" is enough: the check compares only the key id and never sees a package.
  Result<std::optional<AvailableUpdate>> higher = check(manifest("2.1.0", signer_.sign("x")));
  ASSERT_TRUE(higher) << higher.error().describe();
  ASSERT_TRUE(*higher);
  EXPECT_EQ((*higher)->version, "2.1.0");
  EXPECT_EQ((*higher)->current_version, "2.0.0");
  EXPECT_EQ((*higher)->body, "Test release");
  EXPECT_EQ((*higher)->raw["pub_date"], "2030-01-01T00:00:00Z");
  EXPECT_TRUE((*higher)->download_url.ends_with("/download/quenmoor-2.1.0.tar.gz"));

  // Equal, lower, and a pre-release of the running version itself, which ranks below it. Each must
  // be a success holding no offer, hence the two separate assertions.
  for (const char* version : {"2.0.0", "1.9.9", "2.0.0-rc.1"}) {
    Result<std::optional<AvailableUpdate>> same = check(manifest(version, signer_.sign("x")));
    ASSERT_TRUE(same) << version << ": " << same.error().describe();
    EXPECT_FALSE(*same) << version;
  }
  // The configured manifest (the server's default 99.0.0, unsigned).
  Result<std::optional<AvailableUpdate>> configured = check("  ");
  // The blank endpoint was trimmed and replaced by the configured one. Its version is above 2.0.0,
  // so the check went past the version comparison and stopped at the signature.
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().key, "native.updateSignatureInvalid");
}

TEST_F(UpdateCheckTest, RefusalsBeforeAndAfterTheFetch) {
  TestSigner stranger("STRANGER");
  struct Case {
    const char* name;
    std::string endpoint;
    std::string base;
    const char* error;
  };
  // Cases that need to reach the signature or the base use 3.0.0, above the running 2.0.0; an
  // older version would end early as "nothing newer". The http, fragment, ftp and user-name rows
  // are refused on the address alone, with no request sent.
  const Case cases[] = {
      {"garbage signature", manifest("3.0.0", "bm90IGEgc2lnbmF0dXJl"), "", "native.updateSignatureInvalid"},
      {"another key", manifest("3.0.0", stranger.sign("x")), "", "native.updateSignatureInvalid"},
      {"plain http", server_->http("/latest.json?version=3.0.0"), "", "native.updateEndpointInsecure"},
      {"fragment", manifest("3.0.0", "") + "#f", "", "native.updateUrlInvalid"},
      {"ftp", "ftp://127.0.0.1/latest.json", "", "native.updateUrlInvalid"},
      {"user name", "https://me@127.0.0.1/latest.json", "", "native.updateUrlInvalid"},
      {"base with a query", manifest("3.0.0", signer_.sign("x")), "https://127.0.0.1/m?x=1", "native.updateUrlInvalid"},
      {"not found", server_->https("/status/404"), "", "native.updateFetchFailed"},
      {"not a manifest", server_->https("/geo"), "", "native.updateManifestInvalid"},
  };
  for (const Case& c : cases) {
    Result<std::optional<AvailableUpdate>> r = check(c.endpoint, c.base);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().key, c.error) << c.name << ": " << r.error().describe();
  }
  Result<std::optional<AvailableUpdate>> mirrored = check(manifest("3.0.0", signer_.sign("x")), "https://mirror.example/pub//");
  ASSERT_TRUE(mirrored) << mirrored.error().describe();
  // The path "/pub//" loses both slashes before the manifest's file name is appended.
  EXPECT_EQ((*mirrored)->download_url, "https://mirror.example/pub/quenmoor-3.0.0.tar.gz");
}

TEST_F(UpdateCheckTest, TheCommandNeverWaitsForTheRecordAndNeedsAConnectionForTheProxy) {
  auto state = std::make_shared<host::StateStore>();
  auto record = make_connection_record();
  // The command gets the published view and not the record, which is what lets it run while the
  // record is locked below.
  state->manage(test::published_of(*record));
  state->manage(std::make_shared<UpdaterConfig>(config()));
  auto resources = std::make_shared<UpdateResources>();
  state->manage(resources);
  // Builds a new call each time over the same state, so offers from successive calls gather in one
  // table.
  auto call = [&](bool via_proxy, const std::string& endpoint) {
    host::Invoke invoke;
    invoke.cmd = "check_app_update";
    invoke.window = "main";
    invoke.state = state;
    invoke.args = {{"endpoint", endpoint}, {"downloadBase", ""}, {"viaProxy", via_proxy}};
    return check_app_update_command(invoke);
  };
  // No connection is up, so asking for the proxy fails before any manifest is fetched.
  Result<Json> proxy = call(true, manifest("3.0.0", signer_.sign("x")));
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().key, "native.updateProxyRequired");
  {
    // The block limits how long the lock is held; the calls after it run with the record free
    // again.
    test::HeldLock held(*record);
    Result<Json> while_held = call(false, manifest("3.0.0", signer_.sign("x")));
    EXPECT_TRUE(while_held) << "a held record is neither waited for nor busy: "
                            << (while_held ? "" : while_held.error().describe());
  }
  Result<Json> found = call(false, manifest("3.0.0", signer_.sign("x")));
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ((*found)["version"], "3.0.0");
  EXPECT_EQ((*found)["currentVersion"], "2.0.0");
  ASSERT_TRUE((*found)["rid"].is_number_unsigned());
  EXPECT_TRUE(resources->find("main", (*found)["rid"].get<std::uint32_t>()));
  // The same id under another window finds nothing, because the table's key is the window and the
  // id together.
  EXPECT_FALSE(resources->find("speed", (*found)["rid"].get<std::uint32_t>())) << "per calling window";
  Result<Json> none = call(false, manifest("2.0.0", signer_.sign("x")));
  ASSERT_TRUE(none);
  // A JSON null, not an error, is how the command says that nothing newer exists.
  EXPECT_TRUE(none->is_null());
}

// What the manifest may say is bounded and https only: a version that no
// record could carry, or a package fetched in the clear, is refused before
// anything is offered.
TEST(UpdateManifestTest, VersionLengthAndDownloadScheme) {
  TestSigner signer("KEYID002");
  Result<UpdatePublicKey> key = parse_update_public_key(signer.public_key());
  ASSERT_TRUE(key);
  // Builds the body in memory and feeds it straight to read_update_manifest, so addresses of any
  // scheme can be tried without a server.
  auto manifest = [&](const std::string& version, const std::string& url) {
    return dump_json(Json{{"version", version},
                          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signer.sign("x")}}}}}});
  };
  // The prefix "2.1.14+" has 7 characters, so filling up with kMaxVersionBytes - 7 lands exactly
  // on the limit of 128. The padding is build metadata: it counts towards the length but not
  // towards precedence, and 2.1.14 is still above 2.0.0.
  const std::string at_bound = "2.1.14+" + std::string(kMaxVersionBytes - 7, 'a');
  struct Case {
    const char* name;
    std::string version;
    std::string url;
    std::string base;
    const char* error;  // null: offered
  };
  // The overlong version is well formed, with 4807 characters, so its length is the one thing
  // wrong with it. The mirror row starts from an https address, which proves that the scheme is
  // judged after the move.
  const Case cases[] = {
      {"a version at the bound", at_bound, "https://r.example/d/quenmoor.tar.gz", "", nullptr},
      {"a version over the bound", "2.1.14+" + std::string(4800, 'a'), "https://r.example/d/quenmoor.tar.gz", "",
       "native.updateManifestInvalid"},
      {"a plain http package", "3.0.0", "http://r.example/d/quenmoor.tar.gz", "", "native.updateEndpointInsecure"},
      {"a plain http mirror", "3.0.0", "https://r.example/d/quenmoor.tar.gz", "http://m.example/pub",
       "native.updateEndpointInsecure"},
      {"no file named", "3.0.0", "https://r.example/d/", "", "native.updateManifestInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<AvailableUpdate>> read = read_update_manifest(manifest(c.version, c.url), *key, "2.0.0", c.base);
    if (!c.error) {
      // Two things can go wrong here, an error or a success without an offer, and the message
      // tells them apart.
      ASSERT_TRUE(read && *read) << (read ? "nothing offered" : read.error().describe());
      EXPECT_EQ((*read)->version, c.version);
      EXPECT_EQ((*read)->file_name, "quenmoor.tar.gz");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().key, c.error) << read.error().describe();
    }
  }
}

TEST(UpdateExitHookTest, MarksTheExitThenStopsProbing) {
  std::vector<std::string> steps;
  UpdateExitHook hook{[&] {
                        steps.push_back("mark");
                        // The mark fails on purpose: the hook must log this and still reach the
                        // probe step.
                        return Status(fail("disk full"));
                      },
                      [&] { steps.push_back("probe"); }};
  hook();
  EXPECT_EQ(steps, (std::vector<std::string>{"mark", "probe"})) << "a failed mark does not stop the rest";
  UpdateExitHook without_guard{{}, [&] { steps.push_back("probe"); }};
  without_guard();
  // Two steps from the first hook and one from the second: an unset mark is skipped and not
  // called.
  EXPECT_EQ(steps.size(), 3u);
}

}  // namespace
}  // namespace qm::desktop
