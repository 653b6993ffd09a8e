// Closing an offered update: its entry and its downloaded archive go (the
// held bytes fall to zero), also when the download was still running; an
// id the window does not hold is an error.

#include "updates/resources_component.h"

#include <gtest/gtest.h>

#include "updates/app_install.h"
#include "updates/app_update.h"
#include "host/state_store.h"
#include "testing/temp_dir.h"

namespace qm::desktop {
namespace {

// One StateStore manages the same updates_ and downloads_ the tests hold, so what the command does
// through the store shows up directly in held_bytes, find and take.
class CloseResourceTest : public ::testing::Test {
 protected:
  CloseResourceTest() {
    state_->manage(updates_);
    state_->manage(downloads_);
  }

  // Calls the command directly as an invoke from `window` would. The id stays Json, not an
  // integer, so that tests can also pass values that are no valid id.
  Result<Json> close(const std::string& window, Json rid) {
    host::Invoke call;
    call.cmd = "plugin:resources|close";
    call.window = window;
    call.state = state_;
    call.args = {{"rid", std::move(rid)}};
    return close_resource_command(call);
  }

  std::uint32_t offer(const std::string& window) {
    AvailableUpdate update;
    update.version = "9.0.0";
    return updates_->add(window, update);
  }

  // A downloaded archive of `bytes` bytes, as the download leaves it.
  DownloadedArchive archive(std::size_t bytes) {
    // The counter gives each archive its own file, so a second one in the same test does not
    // overwrite the first.
    std::filesystem::path file = dir_.path() / ("update-package-" + std::to_string(++files_) + ".tar.gz");
    test::write_file(file, std::string(bytes, 'a'));
    return DownloadedArchive(file);
  }

  // Declared first and so destroyed last: the stores let go of their archives while the folder
  // still exists.
  test::TempDir dir_;
  int files_ = 0;
  std::shared_ptr<host::StateStore> state_ = std::make_shared<host::StateStore>();
  std::shared_ptr<UpdateResources> updates_ = std::make_shared<UpdateResources>();
  std::shared_ptr<ReleaseDownloads> downloads_ = std::make_shared<ReleaseDownloads>();
};

constexpr std::size_t kArchiveBytes = 8 * 1024 * 1024;

TEST_F(CloseResourceTest, ClosingAnOfferFreesItsDownloadedArchive) {
  std::uint32_t rid = offer("main");
  downloads_->keep("main", rid, archive(kArchiveBytes));
  ASSERT_EQ(downloads_->held_bytes(), kArchiveBytes);

  // An id counts only together with its window: "speed" gets the error for an unknown id, and the
  // archive of "main" stays held.
  Result<Json> other_window = close("speed", rid);
  ASSERT_FALSE(other_window);
  EXPECT_EQ(other_window.error().key, "native.resourceUnknown");
  EXPECT_EQ(downloads_->held_bytes(), kArchiveBytes);

  Result<Json> closed = close("main", rid);
  ASSERT_TRUE(closed) << closed.error().describe();
  EXPECT_TRUE(closed->is_null());
  EXPECT_EQ(downloads_->held_bytes(), 0u);
  EXPECT_FALSE(updates_->find("main", rid));
  EXPECT_FALSE(downloads_->take("main", rid));

  // In turn: an id already closed, one not given out here, and 2^40, which does not fit in 32
  // bits. Cut to 32 bits it would be 0, so it has to be refused, not narrowed.
  for (Json unknown : {Json(rid), Json(12345), Json(std::uint64_t{1} << 40)}) {
    Result<Json> again = close("main", unknown);
    ASSERT_FALSE(again) << unknown;
    EXPECT_EQ(again.error().key, "native.resourceUnknown") << unknown;
  }
  EXPECT_FALSE(close("main", Json("1")));
}

TEST_F(CloseResourceTest, ADownloadThatEndsAfterItsOfferClosedKeepsNothing) {
  std::uint32_t closed_early = offer("main");
  // The order is the point: the offer is closed first and keep comes afterwards, as when a
  // download finishes late.
  ASSERT_TRUE(close("main", closed_early));
  downloads_->keep("main", closed_early, archive(kArchiveBytes));
  EXPECT_EQ(downloads_->held_bytes(), 0u);

  // The next offer's download is kept as usual.
  std::uint32_t next = offer("main");
  downloads_->keep("main", next, archive(1024));
  EXPECT_EQ(downloads_->held_bytes(), 1024u);
  EXPECT_EQ(downloads_->take("main", next)->size(), 1024u);
}

}  // namespace
}  // namespace qm::desktop
