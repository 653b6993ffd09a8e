/*
 * Checks the deferred window against a recording fake: what is asked early is kept without making
 * a window, the first need makes it once, and a failed attempt is repeated at the next need. The
 * factory hands each test a pointer to the fake, so the configuration it was made with and the
 * calls that reached it can be compared.
 */
#include "host/deferred_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::host {
namespace {

// Records what reaches it, as the real window would see it.
class RecordingWindow final : public Window {
 public:
  explicit RecordingWindow(WindowConfig made_with) : config(std::move(made_with)) {}
  const std::string& label() const override { return config.label; }
  void send_frame(std::string frame) override { frames.push_back(std::move(frame)); }
  Status request(WindowRequest r) override {
    requests.push_back(r);
    if (r == WindowRequest::kShow) visible = true;
    return {};
  }
  Status set_size(WindowGeometry) override { return {}; }
  Status set_min_size(WindowGeometry) override { return {}; }
  Status set_resizable(bool) override { return {}; }
  Status set_always_on_top(bool) override { return {}; }
  // Recorded apart from the configuration, because a kept position arrives as a call after the
  // window is made.
  Status set_position(int x, int y) override {
    positions.emplace_back(x, y);
    return {};
  }
  WindowStatus status() const override {
    WindowStatus s;
    s.visible = visible;
    return s;
  }
  void load_page() override { ++page_loads; }

  WindowConfig config;
  bool visible = false;
  int page_loads = 0;
  std::vector<WindowRequest> requests;
  std::vector<std::pair<int, int>> positions;
  std::vector<std::string> frames;
};

// Counts the windows made and keeps the last one reachable. The factory it returns captures this
// object, so a Maker has to outlive the DeferredWindow that uses it; the tests declare it first.
struct Maker {
  int made = 0;
  std::shared_ptr<RecordingWindow> last;
  DeferredWindow::Make make() {
    return [this](const WindowConfig& config) -> Result<std::shared_ptr<Window>> {
      ++made;
      last = std::make_shared<RecordingWindow>(config);
      return std::shared_ptr<Window>(last);
    };
  }
};

WindowConfig main_config() {
  return WindowConfig{.label = "main", .url = "index.html", .title = "Main", .width = 800, .height = 600,
                      .visible = false, .defer_page = true};
}

// Walks one window through both phases: first everything is held back in the configuration, then
// the show makes the real window and later calls pass straight through.
TEST(DeferredWindow, WhatIsAskedBeforeTheFirstShowIsKeptAndMakesNoWindow) {
  Maker maker;
  DeferredWindow window(main_config(), maker.make());
  // As the start-up sizes and places the hidden window.
  ASSERT_TRUE(window.request(WindowRequest::kHide));
  ASSERT_TRUE(window.set_resizable(false));
  // Lifts the configured 800x600 to 900x700, since the stored size may not fall below the minimum.
  ASSERT_TRUE(window.set_min_size({900, 700}));
  // The width of 1000 clears the minimum of 900 and is kept; the height of 500 does not and
  // becomes 700.
  ASSERT_TRUE(window.set_size({1000, 500}));
  ASSERT_TRUE(window.set_position(40, 50));
  ASSERT_TRUE(window.request(WindowRequest::kSetFocus));
  ASSERT_TRUE(window.request(WindowRequest::kUnminimize));
  // No page exists to receive this frame, so it is dropped; the check for empty frames after the
  // show relies on it.
  window.send_frame(R"({"event":"x"})");
  EXPECT_EQ(maker.made, 0) << "nothing made a real window yet";
  EXPECT_FALSE(window.made());
  EXPECT_FALSE(window.page_visible());
  EXPECT_FALSE(window.take_page_show_hold());

  WindowStatus s = window.status();
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.has_position) << "never mapped: the saved position is kept as it was";
  EXPECT_EQ(s.size.width, 1000);
  EXPECT_EQ(s.size.height, 700) << "held to the minimum";
  EXPECT_FALSE(s.resizable);
  EXPECT_EQ(s.title, "Main");

  ASSERT_TRUE(window.request(WindowRequest::kShow));
  ASSERT_EQ(maker.made, 1);
  const WindowConfig& made_with = maker.last->config;
  EXPECT_FALSE(made_with.visible) << "made hidden; the show follows";
  EXPECT_TRUE(made_with.defer_page);
  EXPECT_EQ(made_with.width, 1000);
  EXPECT_EQ(made_with.height, 700);
  EXPECT_EQ(made_with.min_width, 900);
  EXPECT_FALSE(made_with.resizable);
  EXPECT_EQ(maker.last->positions, (std::vector<std::pair<int, int>>{{40, 50}}));
  // Only the show arrives. The earlier hide, focus and unminimise were answered without being
  // stored, so nothing is replayed ahead of it.
  EXPECT_EQ(maker.last->requests, std::vector<WindowRequest>{WindowRequest::kShow});
  EXPECT_TRUE(maker.last->frames.empty()) << "a frame from before there was a page is not replayed";

  // From now on everything reaches the real window, which is made once.
  window.send_frame("f");
  ASSERT_TRUE(window.request(WindowRequest::kHide));
  ASSERT_TRUE(window.request(WindowRequest::kShow));
  // The hide and second show reuse the window; a count of 2 would mean the real one was replaced
  // and its page lost.
  EXPECT_EQ(maker.made, 1);
  EXPECT_EQ(maker.last->frames, std::vector<std::string>{"f"});
  EXPECT_EQ(maker.last->requests,
            (std::vector<WindowRequest>{WindowRequest::kShow, WindowRequest::kHide, WindowRequest::kShow}));
  EXPECT_TRUE(window.status().visible);
}

TEST(DeferredWindow, APageNeededWhileHiddenMakesTheWindowAndLoadsItsPage) {
  Maker maker;
  DeferredWindow window(main_config(), maker.make());
  // Only sets the centre flag in the stored configuration, which the window made by load_page then
  // receives.
  ASSERT_TRUE(window.request(WindowRequest::kCenter));
  window.load_page();
  ASSERT_EQ(maker.made, 1);
  EXPECT_TRUE(maker.last->config.center);
  EXPECT_EQ(maker.last->page_loads, 1);
  EXPECT_TRUE(maker.last->requests.empty()) << "loaded for an errand, the window stays hidden";
}

// The factory fails every time, which shows that the error reaches the caller of request() and
// that failure is not remembered.
TEST(DeferredWindow, AWindowThatCannotBeMadeSaysSoAndIsTriedAgain) {
  int tries = 0;
  DeferredWindow window(main_config(), [&tries](const WindowConfig&) -> Result<std::shared_ptr<Window>> {
    ++tries;
    return fail("native.windowUnavailable", "no module");
  });
  Status shown = window.request(WindowRequest::kShow);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().key, "native.windowUnavailable");
  window.load_page();
  // One try came from the show and one from load_page, which has no result to return and so
  // reports nothing to its caller.
  EXPECT_EQ(tries, 2);
  EXPECT_FALSE(window.made());
}

}  // namespace
}  // namespace qm::host
