/*
 * Checks the pure helpers behind the speed tests: which answers count as a file, how a confirmed
 * upload size is read, how the next block is sized, and how rates are computed and written as
 * JSON. The tests call the functions directly with fixed inputs, so no session, node or network is
 * needed and their order does not matter.
 */
#include "probing/speed_test.h"

#include <gtest/gtest.h>

namespace qm::probing {
namespace {

TEST(SpeedContentType, WhatMayBeMeasured) {
  struct Case {
    long status;
    http::Headers headers;
    bool measured;
  };
  const Case cases[] = {
      {200, {}, true},
      {200, {{"content-type", "application/octet-stream"}}, true},
      {206, {{"content-type", "application/x-debian-package"}}, true},
      {200, {{"content-type", "text/html; charset=utf-8"}}, false},
      {200, {{"content-type", "Text/HTML"}}, false},
      {200, {{"content-type", "application/json"}}, false},
      {200, {{"content-type", "text/plain"}}, false},
      {200, {{"content-type", "text/plain\x80"}}, true},  // not visible ASCII: not judged
      {200, {{"content-type", "text/plain\t"}}, false},   // a tab is allowed and still judged
      {200, {{"content-length", "0"}}, false},
      {200, {{"content-length", "10"}, {"content-type", "application/zip"}}, true},
      {204, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_download_content_type(c.status, c.headers), c.measured)
        << c.status << (c.headers.empty() ? "" : " " + c.headers.back().second);
  }
}

TEST(SpeedUploadConfirmation, Numbers) {
  // 18446744073709551615 is the largest 64-bit value; one more has to be refused rather than wrap
  // round to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"65536", 65536},
      {"+65536", 65536},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"65536 ", std::nullopt},
      {" 65536", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(parse_upload_confirmation(text), number) << text;
}

TEST(SpeedUploadBlocks, SizedToTwoSecondsAndClamped) {
  // 65,536 bytes in 0.05 s is 1,310,720 bytes per second, so two seconds move 2,621,440.
  EXPECT_EQ(next_upload_block(65'536, 0.05), 2'621'440u);
  EXPECT_EQ(next_upload_block(2'621'440, 1.6), 3'276'800u);
  // At this rate two seconds move about 4,369 bytes, so the lower bound applies.
  EXPECT_EQ(next_upload_block(65'536, 30.0), kFirstUploadBlock);  // a very slow node
  EXPECT_EQ(next_upload_block(67'108'864, 0.01), kLargestUploadBlock);
  // 65,536 bytes in 1 ms would give 131,072,000 for two seconds, which the upper bound cuts down.
  EXPECT_EQ(next_upload_block(65'536, 0.0), kLargestUploadBlock);  // the time is raised to 1 ms first
}

TEST(SpeedUnits, MegabitsPerSecond) {
  // 5,000,000 bytes are 40 million bits; over 3 s that is 13.333 Mbit/s.
  EXPECT_NEAR(megabits_per_second(5'000'000, 3.0), 13.333, 0.001);
  EXPECT_DOUBLE_EQ(megabits_per_second(1'000, 0.0), 8.0);  // at least 1 ms
  EXPECT_EQ(dump_json(SpeedResult{1.5, 2.5, 10, 20}.to_json()),
            R"({"bytes":10,"mbps":1.5,"millis":20,"peakMbps":2.5})");
}

}  // namespace
}  // namespace qm::probing
