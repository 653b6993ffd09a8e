/*
 * Checks how JsonRecord reads and writes, using two records: an outer one that holds the inner one
 * both directly and in a list. A table of JSON texts goes through parse_json_strict and then the
 * outer record, and each outcome is compared with the exact reason expected, or with success.
 * Separate tests cover skipped unknown members, a write and read back through text, and the values
 * kept by fields that were not given. The two record descriptions are built once and shared by the
 * tests.
 */
#include "base/json_record.h"

#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Both members are required by inner_record(), so the default of `on` does not excuse its absence
// from the JSON.
struct Inner {
  std::string id;
  bool on = false;
  bool operator==(const Inner&) const = default;
};

// The default port of 80 lies below the record's minimum of 1024. Bounds are checked on reading
// only, so a default-made Outer can be written but its text is refused when read back.
struct Outer {
  std::uint16_t port = 80;
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::int64_t> when;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, std::string> labels;
  bool operator==(const Outer&) const = default;
};

// The outer record keeps a reference to this one, not a copy, so it must live at least as long;
// the function-local static ensures that.
const JsonRecord<Inner>& inner_record() {
  static const JsonRecord<Inner> record = JsonRecord<Inner>("Inner").field("id", &Inner::id).field("on", &Inner::on);
  return record;
}

// The order of the calls is the order of array items, of written members and of the names listed
// for an unknown field. The last required field is `name`, the second of seven, so an array must
// have 2 to 7 items.
const JsonRecord<Outer>& outer_record() {
  static const JsonRecord<Outer> record =
      JsonRecord<Outer>("Outer")
          .field("port", &Outer::port, JsonPresence::kRequired, JsonBounds{.min = 1024})
          .field("name", &Outer::name, JsonPresence::kRequired, JsonBounds{.max = 8})
          .field("tags", &Outer::tags, JsonPresence::kOptional, JsonBounds{.max = 2})
          .field("when", &Outer::when, JsonPresence::kOptional)
          .record("inner", &Outer::inner, inner_record(), JsonPresence::kOptional)
          .record_list("list", &Outer::list, inner_record(), JsonPresence::kOptional)
          .field("labels", &Outer::labels, JsonPresence::kOptional)
          .array_form();
  return record;
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct RecordCase {
  const char* name;
  const char* text;
  const char* reason;  // "" for a value that reads
};

class JsonRecordRead : public testing::TestWithParam<RecordCase> {};

TEST_P(JsonRecordRead, GivesOneWordingPerFault) {
  const RecordCase& c = GetParam();
  Result<Json> parsed = parse_json_strict(c.text);
  ASSERT_TRUE(parsed) << c.text;
  std::expected<Outer, std::string> read = outer_record().read(*parsed);
  if (std::string(c.reason).empty()) {
    EXPECT_TRUE(read) << read.error();
  } else {
    // Must stop the test here: error() may not be called on a result that holds a value.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.reason);
  }
}

// Port 65536 does not fit the type and is answered with "u16"; 80 fits but misses the minimum, so
// the range is named, its upper end cut to 65535. Faults inside a nested record name the inner
// field (`on`), while a bad map value names the outer one (`labels`). Null is refused for `inner`
// because optional presence only allows absence; `when` takes it as a std::optional.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecordRead,
    testing::Values(
        RecordCase{"least", R"({"port":2080,"name":"a"})", ""},
        RecordCase{"array_form", R"([2080,"a",["x"],null,{"id":"i","on":true}])", ""},
        RecordCase{"missing", R"({"port":2080})", "missing field `name`"},
        RecordCase{"missing_in_nested", R"({"port":2080,"name":"a","inner":{"id":"i"}})", "missing field `on`"},
        RecordCase{"missing_in_list", R"({"port":2080,"name":"a","list":[{"on":true}]})", "missing field `id`"},
        RecordCase{"unknown", R"({"port":2080,"name":"a","extra":1})",
             "unknown field `extra`, expected one of `port`, `name`, `tags`, `when`, `inner`, `list`, `labels`"},
        RecordCase{"wrong_type_text", R"({"port":"2080","name":"a"})",
             "invalid type: string \"2080\", expected u16 for field `port`"},
        RecordCase{"wrong_type_fraction", R"({"port":2080.0,"name":"a"})",
             "invalid type: floating point `2080.0`, expected u16 for field `port`"},
        RecordCase{"negative", R"({"port":-1,"name":"a"})",
                   "invalid value: integer `-1`, expected u16 for field `port`"},
        RecordCase{"above_type", R"({"port":65536,"name":"a"})",
             "invalid value: integer `65536`, expected u16 for field `port`"},
        RecordCase{"below_bound", R"({"port":80,"name":"a"})",
             "invalid value: integer `80`, expected an integer from 1024 to 65535 for field `port`"},
        RecordCase{"text_too_long", R"({"port":2080,"name":"123456789"})",
             "invalid length 9, expected from 0 to 8 for field `name`"},
        RecordCase{"list_too_long", R"({"port":2080,"name":"a","tags":["1","2","3"]})",
             "invalid length 3, expected from 0 to 2 for field `tags`"},
        RecordCase{"null_for_required", R"({"port":2080,"name":null})",
             "invalid type: null, expected a string for field `name`"},
        RecordCase{"null_for_optional_record", R"({"port":2080,"name":"a","inner":null})",
             "invalid type: null, expected struct Inner"},
        RecordCase{"null_for_optional_value", R"({"port":2080,"name":"a","when":null})", ""},
        RecordCase{"nested_wrong_type", R"({"port":2080,"name":"a","inner":{"id":"i","on":1}})",
             "invalid type: integer `1`, expected a boolean for field `on`"},
        RecordCase{"list_not_a_list", R"({"port":2080,"name":"a","list":{}})",
             "invalid type: map, expected a sequence for field `list`"},
        RecordCase{"map_value_type", R"({"port":2080,"name":"a","labels":{"k":3}})",
             "invalid type: integer `3`, expected a string for field `labels`"},
        RecordCase{"short_array", R"([2080])", "invalid length 1, expected struct Outer with 7 elements"},
        RecordCase{"long_array", R"([2080,"a",[],null,{"id":"i","on":true},[],{},1])",
             "invalid length 8, expected struct Outer with 7 elements"},
        RecordCase{"not_a_record", R"("x")", "invalid type: string \"x\", expected struct Outer"}),
    [](const testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

TEST(JsonRecord, UnknownMembersAreSkippedWhereTheRecordSaysSo) {
  JsonRecord<Inner> lenient = JsonRecord<Inner>("Inner").field("id", &Inner::id).ignore_unknown();
  // A braced list of pairs that each start with a string becomes a JSON object.
  auto read = lenient.read(Json{{"id", "x"}, {"more", 1}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "x");
  // Without array_form() an array is no record.
  EXPECT_EQ(lenient.read(Json::array({"x"})).error(), "invalid type: sequence, expected struct Inner");
}

// `when` stays empty at first, so it is written as null and must read back as empty for the final
// comparison to hold.
TEST(JsonRecord, RoundTripsInDeclarationOrder) {
  Outer value;
  value.port = 4000;
  value.name = "n";
  value.tags = {"a", "b"};
  value.inner = Inner{"i", true};
  value.list = {Inner{"j", false}};
  value.labels = {{"k", "v"}};
  OrderedJson written = outer_record().write(value);
  // Comparing the text pins the member order, which comparing the structs could not show.
  EXPECT_EQ(dump_json(written),
            R"({"port":4000,"name":"n","tags":["a","b"],"when":null,"inner":{"id":"i","on":true},)"
            R"("list":[{"id":"j","on":false}],"labels":{"k":"v"}})");
  Result<Json> parsed = parse_json_strict(dump_json(written));
  ASSERT_TRUE(parsed);
  auto read = outer_record().read(*parsed);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, value);

  // A negative number is parsed as a signed integer, the other branch of the std::int64_t reader.
  value.when = -5;
  parsed = parse_json_strict(dump_json(outer_record().write(value)));
  ASSERT_TRUE(parsed);
  read = outer_record().read(*parsed);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->when, -5);
}

TEST(JsonRecord, FieldsNotGivenKeepTheStartValues) {
  // The port comes from an int here, so it is stored as signed, unlike a parsed 2080; the unsigned
  // reader accepts it because it is not negative.
  auto read = outer_record().read(Json{{"port", 2080}, {"name", "a"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->inner, Inner{});
  EXPECT_FALSE(read->when);
}

}  // namespace
}  // namespace qm
