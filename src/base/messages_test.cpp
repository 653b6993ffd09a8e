#include "base/messages.h"

#include <cerrno>
#include <future>

#include <gtest/gtest.h>

namespace qm {
namespace {

struct MessageCase {
  const char* name;
  std::string key;
  MessageValues values;
  std::string expected;
};

class MessageWithValuesTest : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageWithValuesTest, WritesTheExactText) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(message_with_values(c.key, c.values), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageWithValuesTest,
    testing::Values(
        MessageCase{"no_values_is_the_bare_key", "native.connectionBusy", {}, "native.connectionBusy"},
        MessageCase{"single_value",
                    "recovery.supervisorFailed",
                    {{"error", Json("native.cachePathInvalid")}},
                    R"({"key":"recovery.supervisorFailed","values":{"error":"native.cachePathInvalid"}})"},
        MessageCase{"names_sorted_whatever_the_given_order", "k", {{"b", Json(2)}, {"a", Json(1)}},
                    R"({"key":"k","values":{"a":1,"b":2}})"},
        MessageCase{"repeated_name_keeps_the_later_value", "k", {{"a", Json(1)}, {"b", Json(2)}, {"a", Json("x")}},
                    R"({"key":"k","values":{"a":"x","b":2}})"},
        MessageCase{"byte_order_puts_capitals_first", "k", {{"a", Json(1)}, {"Z", Json(2)}, {"_", Json(3)}},
                    R"({"key":"k","values":{"Z":2,"_":3,"a":1}})"},
        MessageCase{"numbers_stay_numbers_and_strings_are_escaped",
                    "recovery.coreScheduled",
                    {{"seconds", Json(1)}, {"error", Json("exit \"code\": 1\n")}, {"attempt", Json(1u)}},
                    R"({"key":"recovery.coreScheduled","values":{"attempt":1,"error":"exit \"code\": 1\n","seconds":1}})"},
        MessageCase{"invalid_utf8_is_replaced", "k", {{"error", Json(std::string("bad\xff"))}},
                    "{\"key\":\"k\",\"values\":{\"error\":\"bad\xEF\xBF\xBD\"}}"}),
    [](const testing::TestParamInfo<MessageCase>& p) { return std::string(p.param.name); });

TEST(MessageWithValues, ResultIsJsonTheFrontEndCanRead) {
  std::string text = message_with_values("native.x", {{"path", Json("C:\\a\"b")}, {"port", Json(2080)}});
  Result<Json> parsed = parse_json_strict(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ((*parsed)["values"]["path"], "C:\\a\"b");
  EXPECT_EQ((*parsed)["values"]["port"], 2080);
}

// An error's text form is what a page gets: the key alone, or the key with
// its values in the same form as message_with_values; the detail is for
// the log only and never part of it.
struct ErrorCase {
  const char* name;
  Error error;
  std::string text;
  std::string described;
};

class ErrorTextTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTextTest, WritesTheWireFormAndKeepsTheDetailForTheLog) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(c.error.describe(), c.described);
  if (!c.error.detail.empty()) {
    EXPECT_EQ(c.error.text().find(c.error.detail), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTextTest,
    testing::Values(
        ErrorCase{"key_only", Error{"native.connectionBusy", {}, {}}, "native.connectionBusy", "native.connectionBusy"},
        ErrorCase{"key_with_detail", Error{"native.cachePathInvalid", "open /x: Permission denied", {}},
                  "native.cachePathInvalid", "native.cachePathInvalid (open /x: Permission denied)"},
        ErrorCase{"key_with_values",
                  Error{"native.coreListenTimeout", {}, {{"seconds", Json(10)}, {"port", Json(7890)}}},
                  R"({"key":"native.coreListenTimeout","values":{"port":7890,"seconds":10}})",
                  R"({"key":"native.coreListenTimeout","values":{"port":7890,"seconds":10}})"},
        ErrorCase{"key_with_values_and_detail",
                  Error{"native.proxyPortUnavailable", "bind: Address already in use (os error 98)",
                        {{"port", Json(7890)}}},
                  R"({"key":"native.proxyPortUnavailable","values":{"port":7890}})",
                  R"({"key":"native.proxyPortUnavailable","values":{"port":7890}} (bind: Address already in use (os error 98)))"},
        ErrorCase{"nested_message_as_a_value",
                  Error{"native.systemProxyApplyFailed", {},
                        {{"error", Json(R"({"key":"native.proxyPortUnavailable","values":{"port":1}})")}}},
                  R"({"key":"native.systemProxyApplyFailed","values":{"error":"{\"key\":\"native.proxyPortUnavailable\",\"values\":{\"port\":1}}"}})",
                  R"({"key":"native.systemProxyApplyFailed","values":{"error":"{\"key\":\"native.proxyPortUnavailable\",\"values\":{\"port\":1}}"}})"}),
    [](const testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

// A message keeps its key and values apart until it is written; an error
// becomes one and goes back out as the same answer, without its detail.
TEST(MessageTest, IsWrittenAsMessageWithValuesAndCarriesAnErrorWhole) {
  Message bare("native.connectionBusy");
  EXPECT_EQ(bare.text(), "native.connectionBusy");
  Message valued(keys::kProxyStarted, {{"port", Json(7890)}, {"address", Json("127.0.0.1")}});
  EXPECT_EQ(valued.text(), message_with_values(keys::kProxyStarted, {{"address", Json("127.0.0.1")}, {"port", Json(7890)}}));
  valued = keys::kStatusConnecting;
  EXPECT_EQ(valued, Message(keys::kStatusConnecting)) << "a bare key drops the values";

  Error failed{"native.proxyPortUnavailable", "bind: Address already in use", {{"port", Json(7890)}}};
  Message reason = Message::of(failed);
  EXPECT_EQ(reason.text(), failed.text());
  Error answered = reason.error();
  EXPECT_EQ(answered.key, failed.key);
  EXPECT_EQ(answered.values, failed.values);
  EXPECT_TRUE(answered.detail.empty()) << "the detail is the log's";
  EXPECT_EQ(answered.text(), failed.text());
}

TEST(FailWith, CarriesKeyValuesAndDetailApart) {
  Status failed = fail_with("native.probeFileLimit", {{"limit", Json(256)}}, "RLIMIT_NOFILE 256");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "native.probeFileLimit");
  ASSERT_EQ(failed.error().values.size(), 1u);
  EXPECT_EQ(failed.error().values[0].second, Json(256));
  EXPECT_EQ(failed.error().detail, "RLIMIT_NOFILE 256");
  EXPECT_EQ(failed.error().text(), R"({"key":"native.probeFileLimit","values":{"limit":256}})");
}

// A literal key is checked while compiling (fail("traffic.lineInvalid")
// does not build); these hold the check's two halves to the list.
consteval bool every_listed_key_has_the_key_form() {
  for (std::string_view key : keys::kAllMessageKeys) {
    if (!result_detail::has_key_form(key)) return false;
  }
  return true;
}
static_assert(every_listed_key_has_the_key_form(), "a listed key the literal check would not recognise");
static_assert(result_detail::has_key_form("traffic.lineInvalid") && !result_detail::is_listed("traffic.lineInvalid"));
static_assert(result_detail::is_listed("native.connectionsDataInvalid"));
static_assert(!result_detail::has_key_form("too many temporary files exist"));
static_assert(!result_detail::has_key_form("Access is denied. (os error 5)"));
static_assert(!result_detail::has_key_form("native.") && !result_detail::has_key_form(".x") &&
              !result_detail::has_key_form("native") && !result_detail::has_key_form("Native.key"));

TEST(IoErrorText, SystemErrorsCarryTheirCode) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

TEST(IoErrorText, OtherCategoriesUseTheirOwnMessage) {
  std::error_code future = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(io_error_text(future), future.message());
}

TEST(FileWriteError, TheSystemsReasonsBecomeKeysAndItsWordsStayInTheDetail) {
  const std::pair<int, const char*> cases[] = {
      {ENOSPC, "native.diskFull"},         {EDQUOT, "native.diskFull"},        {EROFS, "native.diskReadOnly"},
      {EACCES, "native.fileAccessDenied"}, {EPERM, "native.fileAccessDenied"}, {EIO, "native.fileWriteFailed"},
      {ENOTDIR, "native.fileWriteFailed"}, {0, "native.fileWriteFailed"},
  };
  for (const auto& [number, key] : cases) EXPECT_STREQ(file_write_error_key(number), key) << number;
  Error full = file_write_error(ENOSPC, "write at path \"/data/.tmpF72xbn\"");
  EXPECT_EQ(full.text(), "native.diskFull");
  EXPECT_EQ(full.detail, "write at path \"/data/.tmpF72xbn\": No space left on device (os error 28)");
}

TEST(SystemError, ReasonsAUserCanActOnHaveTheirKeyAnyOtherIsTheStepsAndTheWordsStayInTheDetail) {
  const std::pair<int, const char*> cases[] = {
      {ENOSPC, "native.diskFull"},
      {EDQUOT, "native.diskFull"},
      {EROFS, "native.diskReadOnly"},
      {ENOMEM, "native.systemResourcesExhausted"},
      {EAGAIN, "native.systemResourcesExhausted"},
      {EMFILE, "native.systemResourcesExhausted"},
      {ENFILE, "native.systemResourcesExhausted"},
      {ENOBUFS, "native.systemResourcesExhausted"},
      {EACCES, "native.processSpawnFailed"},
      {ENOENT, "native.processSpawnFailed"},
      {ECONNRESET, "native.processSpawnFailed"},
      {0, "native.processSpawnFailed"},
  };
  for (const auto& [number, key] : cases) {
    EXPECT_STREQ(system_error_key(number, keys::kProcessSpawnFailed), key) << number;
  }
  Error denied = system_error(EACCES, keys::kProcessSpawnFailed, "start /opt/quenmoor/velmora-core");
  EXPECT_EQ(denied.text(), "native.processSpawnFailed");
  EXPECT_EQ(denied.detail, "start /opt/quenmoor/velmora-core: Permission denied (os error 13)");
}

TEST(ExitMessages, AnExitCodeAndASignalAreKeysWithTheirNumber) {
  EXPECT_EQ(exit_code_message(4), R"({"key":"native.exitCode","values":{"code":4}})");
  EXPECT_EQ(exit_code_message(0x7FFFFFFF), R"({"key":"native.exitCode","values":{"code":2147483647}})");
  EXPECT_EQ(exit_code_message(0xC0000005), R"({"key":"native.exitCode","values":{"code":"0xc0000005"}})");
  EXPECT_EQ(exit_signal_message(9), R"({"key":"native.exitSignal","values":{"signal":9}})");
}

}  // namespace
}  // namespace qm
