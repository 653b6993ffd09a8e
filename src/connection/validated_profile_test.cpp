// The profile validated as it was stored is what a connect starts from, as
// long as the file, the settings and the revision are those it was validated
// for; anything else is read and validated again.

#include "connection/validated_profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/atomic_file.h"
#include "settings/profile.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

const char* kStored = R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"direct","tag":"stored"}]})";
const char* kForbidden = R"({"inbounds":[{"type":"mixed"}],"ntp":{"enabled":true,"write_to_system":true}})";

struct StartCase {
  const char* name;
  void (*change)(const std::filesystem::path& file, NetworkSettings& network, std::uint64_t& revision);
  // The answer: the kept text, the file's text validated, or a refusal.
  enum { kKept, kRevalidated, kRefused } answer;
};

TEST(ValidatedProfile, AConnectStartsFromTheKeptTextOnlyWhileEverythingItRestedOnHolds) {
  const StartCase cases[] = {
      {"nothing changed", [](const std::filesystem::path&, NetworkSettings&, std::uint64_t&) {}, StartCase::kKept},
      {"the file replaced with the same bytes",
       [](const std::filesystem::path& file, NetworkSettings&, std::uint64_t&) {
         ASSERT_TRUE(atomic_write_file(file, kStored));
       },
       StartCase::kRevalidated},
      {"a file behind the client's back that must not run",
       [](const std::filesystem::path& file, NetworkSettings&, std::uint64_t&) {
         ASSERT_TRUE(atomic_write_file(file, kForbidden));
       },
       StartCase::kRefused},
      {"the file gone",
       [](const std::filesystem::path& file, NetworkSettings&, std::uint64_t&) { std::filesystem::remove(file); },
       StartCase::kRefused},
      {"other network settings", [](const std::filesystem::path&, NetworkSettings& network,
                                    std::uint64_t&) { network.proxy_port = 3080; },
       StartCase::kRevalidated},
      {"another revision", [](const std::filesystem::path&, NetworkSettings&, std::uint64_t& revision) { ++revision; },
       StartCase::kRevalidated},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::filesystem::path file = dir / "config.json";
    NetworkSettings network;
    ASSERT_TRUE(atomic_write_file(file, kStored));
    // A kept text the file does not hold: only a start that never read the
    // file can answer it.
    auto kept_text = std::make_shared<const std::string>("kept as validated");
    std::optional<ValidatedProfile> kept = written_profile(kept_text, network, 4, file);
    std::uint64_t revision = 4;
    // Past the coarse clock file changes are dated with.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(file, network, revision);

    Result<ValidatedProfile> start = profile_to_start(file, network, revision, kept);
    switch (c.answer) {
      case StartCase::kKept:
        ASSERT_TRUE(start) << start.error().text();
        EXPECT_EQ(start->text, kept_text);
        break;
      case StartCase::kRevalidated: {
        ASSERT_TRUE(start) << start.error().text();
        EXPECT_EQ(*start->text, *validate_core_config_text(kStored, network));
        EXPECT_EQ(start->network, network);
        EXPECT_EQ(start->revision, revision);
        // Validated once: the next start keeps it.
        Result<ValidatedProfile> again = profile_to_start(file, network, revision, *start);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->text, start->text);
        break;
      }
      case StartCase::kRefused:
        EXPECT_FALSE(start);
        break;
    }
  }
}

TEST(ValidatedProfile, TheRefusalOfAChangedFileIsTheValidationsOwn) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "config.json";
  ASSERT_TRUE(atomic_write_file(file, kStored));
  std::optional<ValidatedProfile> kept =
      written_profile(std::make_shared<const std::string>(kStored), NetworkSettings{}, 1, file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(atomic_write_file(file, kForbidden));
  Result<ValidatedProfile> start = profile_to_start(file, NetworkSettings{}, 1, kept);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), R"({"key":"native.configForbiddenSystemChange","values":{"option":"write_to_system"}})");
  EXPECT_FALSE(kept_profile(file, NetworkSettings{}, 1, kept));
}

}  // namespace
}  // namespace qm
