// The installation of an update against the loopback endpoints server, which
// serves release archives signed here with a key made for the test: the
// streamed download with progress and the signature check, the unpack, the
// version check and the swap, the refusals that must leave the installed
// client untouched, and the held download's file.

#include "updates/app_install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/strings.h"
#include "platform/client_swap.h"
#include "test_server.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"
#include "testing/update_signer.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000;

// Every file under `root` with its bytes: what "nothing changed on disk"
// is compared with.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_regular_file() ? test::read_file(entry.path()) : std::string("<dir>");
  }
  return files;
}

// A client folder of `version`: the executable answers "--version" and
// otherwise prints what its sidecar says, so a run shows both the version
// it reports and the one it runs.
void write_client(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir);
  test::write_file(dir / "quenmoor", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version +
                                         "; exit 0; fi\ncat \"$(dirname \"$0\")/velmora-core\"\n");
  ::chmod((dir / "quenmoor").c_str(), 0755);
  test::write_file(dir / "velmora-core", "core " + version + "\n");
}

// A gzip tar of `dir`'s contents, made with the system's tar.
std::string pack(const fs::path& dir, const fs::path& out) {
  std::string command = "tar -C '" + dir.string() + "' -czf '" + out.string() + "' .";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return test::read_file(out);
}

// What the installed client prints when started: "core VERSION".
std::string run_client(const fs::path& installed) {
  std::string command = "'" + (installed / "quenmoor").string() + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return "";
  char buffer[64] = {};
  std::string text;
  while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
  return ::pclose(out) == 0 ? text : "";
}

std::size_t package_files(const fs::path& data_dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    if (entry.path().filename().string().starts_with(kPackageFilePrefix)) ++n;
  }
  return n;
}

class AppInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    signer_ = new test::UpdateSigner("INSTALL1");
    fs::path fixtures = dir_->path() / "fixtures";
    fs::create_directories(fixtures);
    for (const char* version : {"3.0.0", "3.0.1", "1.0.0", "2.0.0"}) {
      write_client(dir_->path() / version, version);
      archives_[version] = pack(dir_->path() / version, fixtures / ("quenmoor-" + std::string(version) + ".tar.gz"));
    }
    // The genuine 1.0.0 archive, copied under the name of the offered one.
    test::write_file(fixtures / "quenmoor-4.0.0.tar.gz", archives_["1.0.0"]);
    test::write_file(fixtures / "quenmoor-3.0.2.tar.gz", "not an archive");
    archives_["3.0.2"] = "not an archive";
    fs::create_directories(dir_->path() / "empty");
    test::write_file(dir_->path() / "empty" / "README", "no client here");
    archives_["3.0.3"] = pack(dir_->path() / "empty", fixtures / "quenmoor-3.0.3.tar.gz");
    auto started = tools::TestEndpointsServer::start(test::test_endpoints_path(), dir_->path() / "state", fixtures);
    ASSERT_TRUE(started) << started.error().describe();
    server_ = new tools::TestEndpointsServer(std::move(*started));
  }
  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
    delete server_;
    server_ = nullptr;
    delete signer_;
    signer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    config_ = UpdaterConfig{.endpoint = "",
                            .public_key = signer_->public_key(),
                            .current_version = "2.0.0",
                            .ca_file = server_->ca_file().string()};
    target_ = InstallTarget{root_.path() / "client", "quenmoor", root_.path() / "data"};
    write_client(target_.installed, "2.0.0");
    fs::create_directories(target_.data_dir);
  }

  // The update a manifest offers: `version`, to be fetched as `file` from
  // the server, with `signature` (by default the test key's of what the
  // server has under that name, naming that file).
  AvailableUpdate offer(const std::string& version, const std::string& file, std::string signature = {}) {
    if (signature.empty()) {
      std::string served = test::read_file(dir_->path() / "fixtures" / file);
      signature = signer_->sign(served, true, file);
    }
    Json manifest{{"version", version},
                  {"platforms", {{"linux-x86_64", {{"url", server_->https("/download/" + file)}, {"signature", signature}}}}}};
    Result<UpdatePublicKey> key = parse_update_public_key(config_.public_key);
    EXPECT_TRUE(key);
    Result<std::optional<AvailableUpdate>> read = read_update_manifest(dump_json(manifest), *key, "2.0.0", "");
    EXPECT_TRUE(read && *read) << (read ? "nothing offered" : read.error().describe());
    return read && *read ? **read : AvailableUpdate{};
  }

  Result<DownloadedArchive> download(const AvailableUpdate& update, const DownloadProgress& progress = {}) {
    return download_release(config_, update, target_.data_dir, std::chrono::seconds(60), progress);
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::UpdateSigner* signer_ = nullptr;
  static inline tools::TestEndpointsServer* server_ = nullptr;
  static inline std::map<std::string, std::string> archives_;
  test::TempDir root_;
  UpdaterConfig config_;
  InstallTarget target_;
};

TEST_F(AppInstallTest, AVerifiedReleaseIsSwappedInAndItsTrialBeginsWithItsStart) {
  AvailableUpdate update = offer("3.0.0", "quenmoor-3.0.0.tar.gz");
  std::vector<Json> events;
  Result<DownloadedArchive> archive = download(update, [&](Json event) { events.push_back(event); });
  ASSERT_TRUE(archive) << archive.error().describe();
  EXPECT_EQ(archive->path().parent_path(), target_.data_dir);
  EXPECT_EQ(test::read_file(archive->path()), archives_["3.0.0"]);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["contentLength"], archives_["3.0.0"].size());
  EXPECT_EQ(events.back()["event"], "Finished");
  std::size_t sum = 0;
  for (const Json& event : events) {
    if (event["event"] == "Progress") sum += event["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(sum, archives_["3.0.0"].size()) << "the chunks add up to the archive";

  ASSERT_TRUE(install_release(target_, archive->path(), "3.0.0", "2.0.0"));
  EXPECT_EQ(run_client(target_.installed), "core 3.0.0\n");
  EXPECT_EQ(run_client(platform::previous_dir_for(target_.installed)), "core 2.0.0\n");
  EXPECT_FALSE(fs::exists(platform::staging_dir_for(target_.installed)));

  // The old client may still die before its restart: that is no failed
  // start of the new one.
  EXPECT_FALSE(take_started_update_trial(target_.data_dir, kNow));
  EXPECT_TRUE(fs::exists(target_.data_dir / kUpdateTrialFile)) << "kept for the new client's start";
  EXPECT_TRUE(start_update_trial(target_.data_dir, target_.installed, "3.0.0", kNow));
  EXPECT_TRUE(take_started_update_trial(target_.data_dir, kNow + 5));
  EXPECT_FALSE(fs::exists(target_.data_dir / kUpdateTrialFile));

  *archive = DownloadedArchive();
  EXPECT_EQ(package_files(target_.data_dir), 0u) << "the download goes with its owner";
}

// What is installed is what was offered: the signature names the offered
// file, and the unpacked client reports the offered version, above ours.
TEST_F(AppInstallTest, OnlyTheOfferedReleaseIsInstalled) {
  struct Case {
    const char* name;
    AvailableUpdate update;
    const char* download_error;  // null: the download is accepted
    std::string offered;         // for the install
    const char* install_error;
  };
  std::string old_signature = signer_->sign(archives_["1.0.0"], true, "quenmoor-1.0.0.tar.gz");
  const Case cases[] = {
      {"a genuine older release behind a newer version", offer("99.0.0", "quenmoor-1.0.0.tar.gz"), nullptr, "99.0.0",
       "native.updateWrongVersion"},
      {"a genuine older release under the offered name", offer("4.0.0", "quenmoor-4.0.0.tar.gz", old_signature),
       "native.updateWrongFile", "", nullptr},
      {"a newer release than the one offered", offer("3.0.0", "quenmoor-3.0.1.tar.gz"), nullptr, "3.0.0",
       "native.updateWrongVersion"},
      {"the running version", offer("3.0.0", "quenmoor-2.0.0.tar.gz"), nullptr, "2.0.0", "native.updateNotNewer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before = snapshot(root_.path());
    Result<DownloadedArchive> archive = download(c.update);
    if (c.download_error) {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().key, c.download_error) << archive.error().describe();
      EXPECT_EQ(snapshot(root_.path()), before) << "nothing of the download is left";
      continue;
    }
    ASSERT_TRUE(archive) << archive.error().describe();
    Status installed = install_release(target_, archive->path(), c.offered, "2.0.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().key, c.install_error) << installed.error().describe();
    EXPECT_FALSE(installed.error().values.empty()) << "the page can say which versions";
    *archive = DownloadedArchive();
    EXPECT_EQ(snapshot(root_.path()), before);
    EXPECT_EQ(run_client(target_.installed), "core 2.0.0\n");
  }
}

TEST_F(AppInstallTest, DownloadRefusalsLeaveNoFile) {
  struct Case {
    const char* name;
    AvailableUpdate update;
    std::size_t limit;
    const char* error;
  };
  AvailableUpdate plain = offer("3.0.0", "quenmoor-3.0.0.tar.gz");
  plain.download_url = server_->http("/download/quenmoor-3.0.0.tar.gz");
  AvailableUpdate missing = offer("3.0.0", "quenmoor-3.0.0.tar.gz");
  missing.download_url = server_->https("/download/quenmoor-9.9.9.tar.gz");
  AvailableUpdate other_signature = offer("3.0.0", "quenmoor-3.0.0.tar.gz");
  other_signature.signature = signer_->sign(archives_["3.0.1"], true, "quenmoor-3.0.0.tar.gz");
  const Case cases[] = {
      {"too large", offer("3.0.0", "quenmoor-3.0.0.tar.gz"), 100, "native.updateTooLarge"},
      {"not found", missing, kMaxPackageBytes, "native.updateFetchFailed"},
      {"plain http", plain, kMaxPackageBytes, "native.updateEndpointInsecure"},
      {"another archive's signature", other_signature, kMaxPackageBytes, "native.updateSignatureInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DownloadedArchive> archive =
        download_release(config_, c.update, target_.data_dir, std::chrono::seconds(60), {}, c.limit);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().key, c.error) << archive.error().describe();
    EXPECT_EQ(package_files(target_.data_dir), 0u);
  }
}

// The resident size while a large package streams in stays far below the
// package's: it goes to the file and the digest piece by piece.
TEST_F(AppInstallTest, ALargeDownloadIsNotHeldInMemory) {
  constexpr std::size_t kSize = 96 * 1024 * 1024;
  fs::path served = dir_->path() / "fixtures" / "quenmoor-9.0.0.tar.gz";
  std::string signature;
  {
    std::string package(kSize, '\0');
    for (std::size_t i = 0; i < package.size(); i += 4096) package[i] = static_cast<char>(i / 4096);
    test::write_file(served, package);
    signature = signer_->sign(package, true, "quenmoor-9.0.0.tar.gz");
  }
  AvailableUpdate update = offer("9.0.0", "quenmoor-9.0.0.tar.gz", signature);

  auto peak_kib = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  // The peak is counted from here ("5": reset the peak resident size).
  std::ofstream("/proc/self/clear_refs") << "5";
  unsigned long long before = peak_kib();
  Result<DownloadedArchive> archive = download(update);
  unsigned long long after = peak_kib();
  ASSERT_TRUE(archive) << archive.error().describe();
  EXPECT_EQ(archive->size(), kSize);
  // Held in memory, the body alone (grown by doubling) and the copy the
  // check made came to more than twice the package. Streamed, only the
  // network's pieces pass through, though the sanitizer's quarantine keeps
  // freed pieces resident for a while: hence a bound of the package's size.
  EXPECT_LT(after - before, kSize / 1024) << "peak grew by " << (after - before) / 1024 << " MiB";
  fs::remove(served);
}

TEST_F(AppInstallTest, ReleasesThatCannotTakeThePlaceOfTheClientLeaveItUntouched) {
  struct Case {
    const char* name;
    std::string version;
    const char* foreign_file;  // put into the installed folder first
    const char* error;
  };
  const Case cases[] = {
      {"not an archive", "3.0.2", nullptr, "native.updatePackageInvalid"},
      {"no executable in it", "3.0.3", nullptr, "native.updatePackageInvalid"},
      {"a shared folder", "3.0.0", "CMakeCache.txt", "native.updateNotInstalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_file) test::write_file(target_.installed / c.foreign_file, "not ours");
    Result<DownloadedArchive> archive = download(offer(c.version, "quenmoor-" + c.version + ".tar.gz"));
    ASSERT_TRUE(archive) << archive.error().describe();
    std::map<std::string, std::string> before = snapshot(root_.path());
    Status installed = install_release(target_, archive->path(), c.version, "2.0.0");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().key, c.error) << installed.error().describe();
    EXPECT_EQ(snapshot(root_.path()), before);
    EXPECT_EQ(run_client(target_.installed), "core 2.0.0\n");
    if (c.foreign_file) fs::remove(target_.installed / c.foreign_file);
  }
}

// A held download is a file: keeping another, releasing it, or taking it
// and letting it go removes it.
TEST_F(AppInstallTest, AHeldDownloadsFileGoesWithItsRelease) {
  auto fetch = [&] {
    Result<DownloadedArchive> archive = download(offer("3.0.0", "quenmoor-3.0.0.tar.gz"));
    EXPECT_TRUE(archive) << archive.error().describe();
    return archive ? std::move(*archive) : DownloadedArchive();
  };
  ReleaseDownloads downloads;
  downloads.keep("main", 1, fetch());
  EXPECT_EQ(package_files(target_.data_dir), 1u);
  downloads.keep("main", 2, fetch());
  EXPECT_EQ(package_files(target_.data_dir), 1u) << "one held at a time";
  downloads.drop("main", 2);
  EXPECT_EQ(package_files(target_.data_dir), 0u);
  downloads.keep("main", 3, fetch());
  { std::optional<DownloadedArchive> taken = downloads.take("main", 3); }
  EXPECT_EQ(package_files(target_.data_dir), 0u);
  downloads.keep("main", 4, fetch());
}

TEST(UpdateTrialTest, OnlyARecentStartedTrialIsTakenAndOnlyOnce) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::uint64_t since;
    bool taken;
  };
  const Case cases[] = {
      {"just begun", kNow - 5, true},
      {"at the end of the window", kNow - 600, true},
      {"over", kNow - 601, false},
      {"clock set back", kNow + 3600, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(begin_update_trial(dir.path(), "3.0.0", c.since));
    EXPECT_EQ(take_started_update_trial(dir.path(), kNow), c.taken) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / kUpdateTrialFile)) << c.name << ": taken or not, the record goes";
  }
  EXPECT_FALSE(take_started_update_trial(dir.path(), kNow)) << "no record";
  test::write_file(dir.path() / kUpdateTrialFile, "{not json");
  EXPECT_FALSE(take_started_update_trial(dir.path(), kNow)) << "a broken record is no trial";
}

// Every version the check lets through fits the record, and the watchdog
// reads back every record that could be written.
TEST(UpdateTrialTest, AVersionAtTheBoundStillMakesATrial) {
  test::TempDir dir;
  fs::path installed = dir.path() / "client";
  fs::create_directories(installed);
  const std::string longest = "0.1.14+" + std::string(kMaxVersionBytes - 7, '7');
  ASSERT_TRUE(record_installed_update(dir.path(), longest));
  ASSERT_TRUE(start_update_trial(dir.path(), installed, longest, kNow));
  EXPECT_TRUE(take_started_update_trial(dir.path(), kNow + 1));

  Status over = begin_update_trial(dir.path(), "0.1.14+" + std::string(4800, '7'), kNow);
  ASSERT_FALSE(over);
  EXPECT_FALSE(fs::exists(dir.path() / kUpdateTrialFile)) << "never a record the reader would take for none";
}

// A kill during an install leaves the downloaded archive and the staging
// folder; the next start removes them, or, when the swap itself was cut
// short after the exchange, keeps the old client for the rollback.
TEST(UpdateTrialTest, TheStartClearsWhatAnInterruptedInstallLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // the version the record names
    std::string running;
    bool trial;
    const char* previous_after;  // what the kept client runs; "" none
  };
  const Case cases[] = {
      {"killed while unpacking", std::nullopt, "2.0.0", false, "core 1.0.0\n"},
      {"killed before the exchange", "3.0.0", "2.0.0", false, "core 1.0.0\n"},
      {"killed between the exchange and the keeping", "3.0.0", "3.0.0", true, "core 2.0.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path installed = dir.path() / "client";
    fs::create_directories(data);
    write_client(installed, c.running);
    write_client(platform::previous_dir_for(installed), "1.0.0");
    // The staging folder holds the new client before the exchange, the old
    // one after it.
    write_client(platform::staging_dir_for(installed), c.running == "3.0.0" ? "2.0.0" : "3.0.0");
    test::write_file(data / "update-package.tar.gz", std::string(1000, 'p'));
    test::write_file(data / "update-package-Ab3dE5gH7jK9.tar.gz", std::string(1000, 'p'));
    test::write_file(data / "settings.json", "{}");
    if (c.record) {
      ASSERT_TRUE(record_installed_update(data, *c.record));
    }

    EXPECT_EQ(start_update_trial(data, installed, c.running, kNow), c.trial);
    EXPECT_EQ(package_files(data), 0u);
    EXPECT_TRUE(fs::exists(data / "settings.json"));
    EXPECT_FALSE(fs::exists(platform::staging_dir_for(installed)));
    EXPECT_EQ(run_client(installed), "core " + c.running + "\n");
    EXPECT_EQ(run_client(platform::previous_dir_for(installed)), c.previous_after);
    EXPECT_EQ(fs::exists(data / kUpdateTrialFile), c.trial);
  }
}

}  // namespace
}  // namespace qm::desktop
