// The commands as the front end calls them: arguments, managed state and
// answers, without an application around them.

#include "checks/checks_commands.h"

#include <gtest/gtest.h>

#include "checks/check_runs.h"
#include "host/runtime.h"
#include "host/state_store.h"
#include "testing/file_dialog_fake.h"

namespace qm::checks {
namespace {

// Runs the command bodies straight from the table on real managed objects, with a fake for the
// file dialog alone. No connection is published and no probe is open, so well-formed check calls
// end in an error key. Each test gets a new fixture, so the dialog's request count starts at zero.
class ChecksCommands : public ::testing::Test {
 protected:
  ChecksCommands() {
    register_checks_commands(table_);
    state_->manage(std::make_shared<PublishedConnection>());
    state_->manage(std::make_shared<UnlockChecks>());
    state_->manage(std::make_shared<Endpoints>());
    state_->manage(std::make_shared<probing::ProbeRegistry>());
    // The explicit type matters: the command asks for platform::FileDialog, while deduction would
    // register the object as FakeFileDialog.
    state_->manage<platform::FileDialog>(dialog_);
  }

  // Fills in what the handlers read from an Invoke and runs the body on the calling thread. The
  // runtime must be set because the check handlers dereference it for the network.
  Result<Json> call(const std::string& cmd, Json args) {
    host::Invoke invoke;
    invoke.cmd = cmd;
    invoke.args = std::move(args);
    invoke.state = state_;
    invoke.runtime = &runtime_;
    const host::Command* command = table_.find(cmd);
    if (command == nullptr) return fail("not registered");
    Result<OutgoingJson> answer = command->body(invoke);
    if (!answer) return fail(answer.error());
    return answer->json();
  }

  host::CommandTable table_;
  host::Runtime runtime_{1, 1};  // the commands' pools, as the client's runtime hands them
  std::shared_ptr<host::StateStore> state_ = std::make_shared<host::StateStore>();
  std::shared_ptr<platform::FakeFileDialog> dialog_ = std::make_shared<platform::FakeFileDialog>();
};

TEST_F(ChecksCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  EXPECT_EQ(table_.find("unlock_cancel")->kind, host::CommandKind::kSync);
  EXPECT_EQ(call("unlock_cancel", Json::object()), Json(nullptr));
  // Arguments are read in the order nodeId, services, refresh, so the error names the first one
  // that is absent.
  Result<Json> missing = call("unlock_check", {{"nodeId", "n"}, {"services", Json::array()}});
  EXPECT_NE(missing.error().text().find(R"("literal":"refresh")"), std::string::npos) << missing.error().text();
  Result<Json> wrong = call("unlock_check", {{"nodeId", "n"}, {"services", "netflix"}, {"refresh", false}});
  EXPECT_NE(wrong.error().text().find(R"("literal":"services")"), std::string::npos) << wrong.error().text();
  // With good arguments the call gets as far as check_connection, which finds nothing published.
  EXPECT_EQ(call("unlock_check", {{"nodeId", "n"}, {"services", Json::array()}, {"refresh", false}}).error().key,
            "unlock.needConnection");
  EXPECT_EQ(call("probe_unlock", {{"session", "0"}, {"tag", "a"}, {"services", Json::array()}}).error().key,
            "native.probeEnded");
}

TEST_F(ChecksCommands, TheReportArrivesAsByteValues) {
  // Exactly eight bytes, the smallest report that passes the PNG check.
  Json png = Json::array({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
  EXPECT_EQ(call("save_quality_report", {{"png", png}}), Json(false)) << "the fake dialog cancels";
  EXPECT_EQ(dialog_->save_requests().size(), 1u);
  // Too large, negative, not a number, and not an array: each is refused while the bytes are
  // decoded.
  for (const Json& bad : {Json::array({256}), Json::array({-1}), Json::array({"x"}), Json("bytes")}) {
    Result<Json> refused = call("save_quality_report", {{"png", bad}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(R"("literal":"png")"), std::string::npos) << refused.error().text();
  }
  // Both items are valid bytes, so decoding succeeds and the eight-byte minimum refuses them
  // instead.
  EXPECT_EQ(call("save_quality_report", {{"png", Json::array({1, 2})}}).error().key, "quality.exportFailed");
  // Still the one request from the first save: no refused call reached the dialog.
  EXPECT_EQ(dialog_->save_requests().size(), 1u);
}

}  // namespace
}  // namespace qm::checks
