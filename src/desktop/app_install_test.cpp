// The installation of an update against the loopback endpoints server,
// which signs the release packages among its fixtures with its own update
// key: download with progress and the signature check, the unpack and swap,
// the refusals that must leave the installed client untouched, and the trial.

#include "desktop/app_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "net/endpoints.h"
#include "platform/client_swap.h"
#include "test_server.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Every file under `root` with its bytes: what "nothing changed on disk"
// is compared with.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Paths relative to the root are the keys of a sorted map, so two snapshots compare equal
  // whatever order the directory walk took.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    // A directory counts through its marker, so even an empty folder left behind makes two
    // snapshots differ. File modes are not recorded; run_installed covers whether the client can
    // still be started.
    files[name] = entry.is_regular_file() ? test::read_file(entry.path()) : std::string("<dir>");
  }
  return files;
}

// A client folder: the executable (a script that says which client it is)
// and a sidecar.
void write_client(const fs::path& dir, const std::string& which) {
  fs::create_directories(dir);
  // The word echoed here is what run_installed reads back, so a test can tell which client would
  // really start.
  test::write_file(dir / "quenmoor", "#!/bin/sh\necho " + which + "\n");
  ::chmod((dir / "quenmoor").c_str(), 0755);
  test::write_file(dir / "velmora-core", "core of " + which);
}

// A gzip tar of `dir`'s contents, made with the system's tar.
std::string pack(const fs::path& dir, const fs::path& out) {
  // With -C and "." the members are stored relative to the folder itself, so the executable sits
  // at the top of the archive, with no outer folder around it.
  std::string command = "tar -C '" + dir.string() + "' -czf '" + out.string() + "' .";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return test::read_file(out);
}

// The server and its fixture archives are shared by the whole suite, while root_, config_ and
// target_ belong to one test. A swap done in one test therefore can't reach the client folder of
// the next.
class AppInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    fs::path fixtures = dir_->path() / "fixtures";
    fs::create_directories(fixtures);
    // Of the four packages, 3.0.0 installs, 3.0.1 lends its signature to a foreign archive, 3.0.2
    // is no archive at all, and 3.0.3 is a proper archive without the executable.
    write_client(dir_->path() / "release", "new");
    pack(dir_->path() / "release", fixtures / "quenmoor-3.0.0.tar.gz");
    write_client(dir_->path() / "other", "other");
    pack(dir_->path() / "other", fixtures / "quenmoor-3.0.1.tar.gz");
    test::write_file(fixtures / "quenmoor-3.0.2.tar.gz", "not an archive");
    fs::create_directories(dir_->path() / "empty");
    test::write_file(dir_->path() / "empty" / "README", "no client here");
    pack(dir_->path() / "empty", fixtures / "quenmoor-3.0.3.tar.gz");
    auto started = tools::TestEndpointsServer::start(test::test_endpoints_path(), dir_->path() / "state", fixtures);
    // A failed start returns from here with server_ still null, which is why SetUp and
    // TearDownTestSuite both test the pointer.
    ASSERT_TRUE(started) << started.error().describe();
    server_ = new tools::TestEndpointsServer(std::move(*started));
  }
  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
    // The server goes before dir_, because its state folder and the fixtures it was given lie
    // inside that directory.
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    Result<Endpoints> endpoints = load_endpoints_file(server_->endpoints_file().string());
    ASSERT_TRUE(endpoints) << endpoints.error().describe();
    ASSERT_FALSE(endpoints->update_public_key.empty()) << "the server names its update key";
    // The endpoint stays empty because offered() hands check_for_update the manifest address for
    // the version it wants.
    config_ = UpdaterConfig{.endpoint = "",
                            .public_key = endpoints->update_public_key,
                            .current_version = "2.0.0",
                            .ca_file = server_->ca_file().string()};
    // Client and data folder are siblings under root_, so one snapshot of root_ also covers what
    // is unpacked beside the client. Data kept inside the client folder would count as a foreign
    // file and make the install refuse.
    target_ = InstallTarget{root_.path() / "client", "quenmoor", root_.path() / "data"};
    write_client(target_.installed, "old");
    fs::create_directories(target_.data_dir);
  }

  // The update the server's manifest offers for `version`, signed by it.
  AvailableUpdate offered(const std::string& version) {
    Result<std::optional<AvailableUpdate>> found =
        check_for_update(config_, UpdateCheck{server_->https("/latest.json?version=" + version), "", ""});
    // Two layers are told apart: an error of the check, and a check that succeeded but offers
    // nothing. An ASSERT can't be used in a function that returns a value, so a failure is
    // recorded and an empty update returned.
    EXPECT_TRUE(found && *found) << (found ? "nothing offered" : found.error().describe());
    return found && *found ? **found : AvailableUpdate{};
  }

  // What the installed client prints when started.
  std::string run_installed() const {
    std::string command = "'" + (target_.installed / "quenmoor").string() + "' 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "";
    char buffer[64] = {};
    std::string text;
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    // Output counts only when the exit status is 0. A missing or non-executable client makes the
    // shell fail and gives an empty string, which never equals "old\n".
    return ::pclose(out) == 0 ? text : "";
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline tools::TestEndpointsServer* server_ = nullptr;
  test::TempDir root_;
  UpdaterConfig config_;
  InstallTarget target_;
};

TEST_F(AppInstallTest, AVerifiedReleaseIsSwappedInWithProgressAndATrial) {
  AvailableUpdate update = offered("3.0.0");
  std::vector<Json> events;
  Result<std::string> archive =
      download_release(config_, update, std::chrono::seconds(60), [&](Json event) { events.push_back(event); });
  ASSERT_TRUE(archive) << archive.error().describe();
  // Fatal on purpose, since front() and back() below need a non-empty vector. Three is the least
  // possible: Started, one Progress, Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["contentLength"], archive->size());
  EXPECT_EQ(events.back()["event"], "Finished");
  // Progress is gathered by time, so the number of reports varies and only their sum is fixed. A
  // last piece not reported before Finished would leave the sum short.
  std::size_t sum = 0;
  for (const Json& event : events) {
    if (event["event"] == "Progress") sum += event["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(sum, archive->size()) << "the chunks add up to the archive";

  ASSERT_TRUE(install_release(target_, *archive, "3.0.0"));
  EXPECT_EQ(test::read_file(target_.installed / "quenmoor"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(test::read_file(platform::previous_dir_for(target_.installed) / "velmora-core"), "core of old");
  EXPECT_FALSE(fs::exists(platform::staging_dir_for(target_.installed)));
  EXPECT_FALSE(fs::exists(target_.data_dir / "update-package.tar.gz")) << "the archive goes after the unpack";
  EXPECT_TRUE(fs::exists(target_.data_dir / kUpdateTrialFile));
  EXPECT_EQ(end_update_trial(target_.data_dir), "3.0.0");
  EXPECT_FALSE(end_update_trial(target_.data_dir)) << "a trial ends once";
}

TEST_F(AppInstallTest, AnArchiveWhoseSignatureDoesNotMatchChangesNothingOnDisk) {
  AvailableUpdate update = offered("3.0.0");
  // The signature is the server's, of another package.
  update.signature = offered("3.0.1").signature;
  // Taken after both offers, so only the download lies between the two snapshots.
  std::map<std::string, std::string> before = snapshot(root_.path());
  Result<std::string> archive = download_release(config_, update, std::chrono::seconds(60), {});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().key, "native.updateSignatureInvalid");
  EXPECT_EQ(snapshot(root_.path()), before);
  EXPECT_EQ(run_installed(), "old\n");
}

TEST_F(AppInstallTest, DownloadRefusals) {
  AvailableUpdate update = offered("3.0.0");
  // The limit of 100 bytes works only while the packed client is larger than that.
  Result<std::string> too_large = download_release(config_, update, std::chrono::seconds(60), {}, 100);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().key, "native.updateTooLarge");

  AvailableUpdate missing = update;
  // Only the address changes, so the expected key also shows that the body of a failed response
  // never gets as far as the signature check.
  missing.download_url = server_->https("/download/quenmoor-9.9.9.tar.gz");
  Result<std::string> not_found = download_release(config_, missing, std::chrono::seconds(60), {});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().key, "native.updateFetchFailed");
}

TEST_F(AppInstallTest, ReleasesThatCannotTakeThePlaceOfTheClientLeaveItUntouched) {
  struct Case {
    const char* name;
    std::string version;
    const char* foreign_file;  // put into the installed folder first
    const char* error;
  };
  // The 3.0.3 release also lacks both installed files, yet the invalid package is the error
  // expected, so the executable has to be looked for before the folder's contents are compared.
  const Case cases[] = {
      {"not an archive", "3.0.2", nullptr, "native.updatePackageInvalid"},
      {"no executable in it", "3.0.3", nullptr, "native.updatePackageInvalid"},
      {"a shared folder", "3.0.0", "CMakeCache.txt", "native.updateNotInstalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the snapshot, so the foreign file is itself part of what must survive.
    if (c.foreign_file) test::write_file(target_.installed / c.foreign_file, "not ours");
    AvailableUpdate update = offered(c.version);
    Result<std::string> archive = download_release(config_, update, std::chrono::seconds(60), {});
    // The broken packages are properly signed too and must download, so the refusal tested below
    // is the installer's own.
    ASSERT_TRUE(archive) << archive.error().describe();
    std::map<std::string, std::string> before = snapshot(root_.path());
    Status installed = install_release(target_, *archive, c.version);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().key, c.error) << installed.error().describe();
    // This also rules out a leftover staging folder, unpacked archive copy or trial record. The
    // next case starts from the same folder and relies on it.
    EXPECT_EQ(snapshot(root_.path()), before);
    EXPECT_EQ(run_installed(), "old\n");
    if (c.foreign_file) fs::remove(target_.installed / c.foreign_file);
  }
}

TEST(UpdateTrialTest, OnlyARecentTrialIsTakenAndOnlyOnce) {
  test::TempDir dir;
  constexpr std::uint64_t kNow = 1'800'000'000;
  struct Case {
    const char* name;
    std::uint64_t since;
    bool taken;
  };
  // The window is 10 minutes, 600 seconds, and its end is included: an age of 600 is taken, 601 is
  // not. With the clock set back the start lies 3600 seconds ahead, where a plain unsigned now -
  // since would wrap to a huge age and wrongly read as over.
  const Case cases[] = {
      {"just begun", kNow - 5, true},
      {"at the end of the window", kNow - 600, true},
      {"over", kNow - 601, false},
      {"clock set back", kNow + 3600, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(begin_update_trial(dir.path(), "3.0.0", c.since));
    EXPECT_EQ(take_recent_update_trial(dir.path(), kNow), c.taken) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / kUpdateTrialFile)) << c.name << ": taken or not, the record goes";
  }
  EXPECT_FALSE(take_recent_update_trial(dir.path(), kNow)) << "no record";
  test::write_file(dir.path() / kUpdateTrialFile, "{not json");
  EXPECT_FALSE(take_recent_update_trial(dir.path(), kNow)) << "a broken record is no trial";
}

}  // namespace
}  // namespace qm::desktop
