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

TEST(IoErrorText, SystemErrorsCarryTheirCode) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

TEST(IoErrorText, OtherCategoriesUseTheirOwnMessage) {
  std::error_code future = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(io_error_text(future), future.message());
}

}  // namespace
}  // namespace qm
