// The pages' folder picker in a running application: an open dialog holds
// no thread, and the exit answers the dialogs still open, so the run ends
// without waiting for them.

#include "host/desktop_plugins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "host/headless_window.h"
#include "testing/file_dialog_fake.h"
#include "testing/test_assets.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;

// Grants for the main window: the picker under test and the probe that shows whether the blocking
// pool is free.
constexpr PermissionEntry kPickerGrants[] = {
    {"blocking_probe", kMainWindow},
    {"plugin:dialog|open", kMainWindow},
};

// The answer frames of the calls made, by id.
struct PickerFrames {
  // Answers may arrive on a thread other than the test's, so the list is filled under the lock and
  // waiters are woken for each frame.
  void add(std::string frame) {
    std::lock_guard lock(mutex);
    seen.push_back(*parse_json_strict(frame));
    arrived.notify_all();
  }
  // Waits until a frame with this id is there or the limit passes, and gives nothing in the latter
  // case. Frames already stored are checked before any waiting, so a limit of 0 ms simply looks.
  std::optional<Json> of(const std::string& id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    std::optional<Json> found;
    arrived.wait_for(lock, limit, [&] {
      for (const Json& frame : seen) {
        if (frame.value("id", "") == id) found = frame;
      }
      return found.has_value();
    });
    return found;
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Json> seen;
};

// Logs what the application writes, for the length of a test.
struct PickerLog {
  PickerLog()
      : before(spdlog::default_logger()),
        logger(std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(text))) {
    spdlog::set_default_logger(logger);
  }
  ~PickerLog() { spdlog::set_default_logger(before); }
  std::string written() {
    logger->flush();
    return text.str();
  }
  // Declared before the logger because the sink writes into it by reference: it has to be built
  // first and destroyed last.
  std::ostringstream text;
  std::shared_ptr<spdlog::logger> before;
  std::shared_ptr<spdlog::logger> logger;
};

// Opens three dialogs on a pool of one blocking thread, proves that thread is still free, then
// exits and expects each dialog's call to be answered as cancelled.
TEST(DialogComponent, OpenDialogsHoldNoThreadAndTheExitAnswersThem) {
  PickerLog log;
  auto dialog = std::make_shared<platform::FakeFileDialog>();
  // The fake leaves its dialogs unanswered, so the three calls stay pending until the exit closes
  // them.
  dialog->keep_open();
  testing::TestAssets assets(testing::TestAssets::standard_files());
  auto context = std::make_shared<AppContext>();
  context->assets = &assets.table();
  context->permissions = std::make_shared<PermissionTable>(kPickerGrants);
  context->windows = {WindowConfig{.label = "main", .url = "index.html", .title = "Main", .visible = false}};
  CommandTable commands;
  commands.add_blocking("blocking_probe", [](Invoke&) -> Result<Json> { return Json("free"); });
  AppBuilder builder;
  builder.component(std::make_unique<DialogComponent>(dialog, false));
  builder.invoke_handler([&commands](Invoke& call) { return commands.dispatch(call, call.app->runtime()); });
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(out);
  HostOptions options;
  // With a single thread, even one dialog that held it would keep the probe from running.
  options.blocking_threads = 1;
  options.window_factory = [out](App& app) { return HeadlessWindowFactory::make(app, 0, out); };
  std::unique_ptr<App> app = std::move(*builder.build(context, std::move(options)));
  App* running = app.get();

  std::promise<void> ready;
  std::promise<void> ended;  // the run returned and the application is gone
  std::thread thread([&] {
    running->run([&](App&, RunEvent event) {
      if (event == RunEvent::kReady) ready.set_value();
    });
    // The application is destroyed on this thread before the promise is set, so the wait below
    // covers the teardown as well as the run. The raw pointer must not be used after the exit
    // request.
    app.reset();
    ended.set_value();
  });
  ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);

  // Shared with every reply callback, so the list lives as long as any of them does.
  auto frames = std::make_shared<PickerFrames>();
  auto send = [&](const std::string& id, const std::string& cmd, Json args) {
    Json frame{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    EXPECT_TRUE(running->handle_frame("main", 0, frame.dump(), [frames](std::string text) { frames->add(text); }));
  };
  // More open dialogs than the blocking pool has threads.
  for (const char* id : {"d1", "d2", "d3"}) send(id, "plugin:dialog|open", {{"options", {{"directory", true}}}});
  // The calls are handled asynchronously, so the test polls for up to 10 seconds until all three
  // dialogs are open; probing earlier would prove nothing.
  for (auto end = std::chrono::steady_clock::now() + 10s; dialog->open_count() < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(dialog->open_count(), 3u);
  // Runs on the blocking pool; an answer while three dialogs are open shows that none of them
  // occupies its only thread.
  send("probe", "blocking_probe", Json::object());
  std::optional<Json> probe = frames->of("probe", 10s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->value("value", Json()), Json("free"));

  running->exit(0);
  std::future<void> gone = ended.get_future();
  const bool ended_in_time = gone.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended_in_time) << "the run waits for the open dialogs";
  // If the exit did not close the dialogs, answering them here lets the run end, so the join below
  // does not hang and the test fails with its message.
  if (!ended_in_time) dialog->answer_open();
  thread.join();
  for (const char* id : {"d1", "d2", "d3"}) {
    // No waiting is needed: the application is gone, so an answer that is not there by now will
    // not come.
    std::optional<Json> answered = frames->of(id, 0ms);
    ASSERT_TRUE(answered) << id;
    EXPECT_EQ(answered->value("ok", false), true) << id;
    // The fallback "missing" tells an answer without a value from one whose value is null.
    EXPECT_EQ(answered->value("value", Json("missing")), Json(nullptr)) << id;  // as cancelled
  }
  // Checks that the run did not log giving up on unfinished work; the full log is printed if it
  // did.
  EXPECT_EQ(log.written().find("abandoned"), std::string::npos) << log.written();
  std::fclose(out);
}

}  // namespace
}  // namespace qm::host
