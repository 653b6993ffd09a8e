/*
 * Exercises parsing, serializing and merging as plain functions, without an app, a window or a
 * file. The parse table fixes what is refused, the round trip fixes the written text, and the
 * merge test fixes which side wins for each label.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(WindowStateTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    WindowPositions positions;
  };
  // 2147483647 and -2147483648 are the 32-bit limits and pass; 2147483648 is one too many. A
  // repeated label and text after the object are refused as well, while extra members such as
  // width are ignored.
  const Case cases[] = {
      {R"({})", true, {}},
      {R"({"main":{"x":10,"y":-20}})", true, {{"main", {10, -20}}}},
      {R"({"main":{"x":1,"y":2,"width":900,"maximized":true},"speed":{"y":4,"x":3}})", true,
       {{"main", {1, 2}}, {"speed", {3, 4}}}},
      {R"({"main":{"x":2147483647,"y":-2147483648}})", true, {{"main", {2147483647, -2147483648}}}},
      {R"({"main":{"x":2147483648,"y":0}})", false, {}},
      {R"({"main":{"x":1.5,"y":0}})", false, {}},
      {R"({"main":{"x":"1","y":0}})", false, {}},
      {R"({"main":{"x":1}})", false, {}},
      {R"({"main":[1,2]})", false, {}},
      {R"([])", false, {}},
      {R"({"main":{"x":1,"y":2},"main":{"x":3,"y":4}})", false, {}},
      {R"({"main":{"x":1,"y":2}} trailing)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<WindowPositions> parsed = parse_window_state(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, c.positions);
    }
  }
}

TEST(WindowStateTest, OnlyPositionsAreWrittenAndReadBack) {
  WindowPositions positions{{"main", {-3, 40}}, {"speed", {1200, 8}}};
  std::string text = serialize_window_state(positions);
  // The exact text matters: it shows that x and y are the only members written.
  EXPECT_EQ(text, R"({"main":{"x":-3,"y":40},"speed":{"x":1200,"y":8}})");
  Result<WindowPositions> back = parse_window_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, positions);
}

TEST(WindowStateTest, KnownPositionsReplaceStoredOnesAndUnknownOnesKeepThem) {
  host::WindowStatus moved;
  moved.has_position = true;
  moved.x = 300;
  moved.y = -12;
  host::WindowStatus headless;  // a browser tab: no position to report
  // One label for each outcome: "main" is replaced, "speed" has no known position and stays,
  // "closed" has no window and stays, and "new" is added.
  WindowPositions stored{{"main", {1, 2}}, {"speed", {5, 6}}, {"closed", {7, 8}}};
  WindowPositions updated = updated_positions(stored, {{"main", moved}, {"speed", headless}, {"new", moved}});
  EXPECT_EQ(updated, (WindowPositions{{"main", {300, -12}}, {"speed", {5, 6}}, {"closed", {7, 8}}, {"new", {300, -12}}}));
}

}  // namespace
}  // namespace qm
