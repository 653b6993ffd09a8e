// The file's masking reads as the Logs page's: the same cases mask the same
// way, and a core line of the largest size passes in one piece.

#include "base/log_mask.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(LogMask, MasksEverySecretTheLogsPageMasks) {
  struct Case {
    const char* name;
    std::string line;
    std::string masked;
  };
  const Case cases[] = {
      {"colour codes go", "\x1b[31mERROR\x1b[0m x", "ERROR x"},
      {"share links as a whole", "import vmess://eyJhZGQiOiIxIn0= done", "import [REDACTED] done"},
      {"every share scheme", "a ss://x b Trojan://y<c> hy2://z\"", "a [REDACTED] b [REDACTED]<c> [REDACTED]\""},
      {"credentials in a web address", "GET https://alice:s3cret@example.test/path ok",
       "GET https://[REDACTED]@example.test/path ok"},
      {"subscription path segments", "fetch https://example.test/sub/abc123?x=1 and /token/zzz/rest",
       "fetch https://example.test/sub/[REDACTED]?x=1 and /token/[REDACTED]/rest"},
      {"token query keeps the rest", "https://example.test/api?token=abc&flag=1#frag",
       "https://example.test/api?token=[REDACTED]&flag=1#frag"},
      {"other secret parameters", "?ACCESS_TOKEN=q&uuid=u&keep=k", "?ACCESS_TOKEN=[REDACTED]&uuid=[REDACTED]&keep=k"},
      {"Authorization header", "Authorization: Bearer abc.def, next", "Authorization: Bearer [REDACTED], next"},
      {"Basic without the header name", "using basic dXNlcjpwYXNz now", "using basic [REDACTED] now"},
      {"quoted JSON field", R"({"password": "p\"w", "user": "bob"})", R"({"password": "[REDACTED]", "user": "bob"})"},
      {"single-quoted field", "secret='abc def'", "secret='[REDACTED]'"},
      {"bare field up to a comma", "uuid=1234-5678, port=1", "uuid=[REDACTED], port=1"},
      {"field name as the end of a longer name", "userPassword: hunter2}", "userPassword: [REDACTED]}"},
      {"the window token in a page address", "main: http://127.0.0.1:4000/#token=0123abcd4567ef",
       "main: http://127.0.0.1:4000/#token=[REDACTED]"},
      {"the bridge's first frame", R"({"token": "0123abcd"})", R"({"token": "[REDACTED]"})"},
      {"an unclosed quote masks the bare run", "password=\"abc def", "password=\"[REDACTED]\" def"},
      {"a scheme inside a word is no share link", "see class://x", "see class://x"},
      {"nothing secret stays as it is", "2026-01-02 03:04:05  INFO[0001] inbound/mixed ok",
       "2026-01-02 03:04:05  INFO[0001] inbound/mixed ok"},
      {"not UTF-8 stays as it is", "caf\xc3\xa9 \xff token", "caf\xc3\xa9 \xff token"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_log_secrets(c.line), c.masked) << c.name;
}

TEST(LogMask, ALineOfTheLargestSizeIsMaskedWhole) {
  std::string line(64 * 1024, 'a');
  line += " password=hunter2";
  std::string masked = mask_log_secrets(line);
  EXPECT_EQ(masked.size(), 64 * 1024 + std::string(" password=[REDACTED]").size());
  EXPECT_TRUE(masked.ends_with(" password=[REDACTED]"));
}

}  // namespace
}  // namespace qm
