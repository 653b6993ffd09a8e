/*
 * Runs first_error_line on literal error texts and compares the whole answer, then tries the
 * length limit and control characters separately. No process is started.
 */
#include "sidecar/check_reason.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FirstErrorLine, TakesTheReasonAfterTheFirstSeverityWord) {
  struct Case {
    std::string errors;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"FATAL[0000] decode config at /tmp/q/.tmpAbc123: outbounds[14].server: json: cannot unmarshal number\n",
       "decode config at /tmp/q/.tmpAbc123: outbounds[14].server: json: cannot unmarshal number"},
      {"+0000 2025-01-02 03:04:05 INFO starting\r\n"
       "+0000 2025-01-02 03:04:05 FATAL configuration refused: outbounds[3].type: unknown outbound type \"snell\"\r\n",
       "configuration refused: outbounds[3].type: unknown outbound type \"snell\""},
      {"\x1b[31mFATAL\x1b[0m[0000] start service: initialize outbound[2]: missing method", 
       "start service: initialize outbound[2]: missing method"},
      {"WARN 3 ERRORS ahead\nERROR: route.final: unknown outbound\nFATAL later", "route.final: unknown outbound"},
      // Credentials the core quotes are masked as in the log.
      {"FATAL[0000] parse vless://bf000d23-0752@h.example:443 failed: password=\"hunter2\"",
       "parse [REDACTED] failed: password=\"[REDACTED]\""},
      {"FATAL\nFATAL[0000]   \n", std::nullopt},
      {"INFO all good\n", std::nullopt},
      {"", std::nullopt},
  };
  // The input is streamed so that a failing row can be told from the others.
  for (const Case& c : cases) EXPECT_EQ(first_error_line(c.errors), c.reason) << c.errors;
}

TEST(FirstErrorLine, ALongReasonIsCutAtACharacterBoundary) {
  // The two-byte character sits at offsets 399 and 400 of the reason, so a cut at 400 would split
  // it. The cut steps back to 399 and the character is dropped whole.
  std::string errors = "FATAL " + std::string(kMaxCheckReasonBytes - 1, 'x') + "\xC3\xA9 and more";
  std::optional<std::string> reason = first_error_line(errors);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, std::string(kMaxCheckReasonBytes - 1, 'x') + "…");
  // The literal is in two pieces because "\x01c" would be read as one hex escape. The tab and the
  // 0x01 byte each become one space.
  EXPECT_EQ(first_error_line("FATAL a\tb\x01" "c"), "a b c");
}

}  // namespace
}  // namespace qm
