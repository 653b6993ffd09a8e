#pragma once

// A fixture with one loopback endpoints server for the whole test suite,
// started before its first test and stopped after its last; its CA is the
// only extra trust the tests give the client. Test-only.

#include <gtest/gtest.h>

#include "net/endpoints.h"
#include "test_server.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace qm::test {

class EndpointsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto started = tools::TestEndpointsServer::start(test::test_endpoints_path(), dir_->path() / "state");
    ASSERT_TRUE(started) << started.error().describe();
    server_ = new tools::TestEndpointsServer(std::move(*started));
  }
  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static inline TempDir* dir_ = nullptr;
  static inline tools::TestEndpointsServer* server_ = nullptr;
};

// The same suite with the client's outside addresses all on that server,
// as `endpoints_`, which a test may change for itself.
class EndpointsRecordSuite : public EndpointsSuite {
 protected:
  void SetUp() override {
    EndpointsSuite::SetUp();
    auto loaded = load_endpoints_file(server_->endpoints_file().string());
    ASSERT_TRUE(loaded) << loaded.error().describe();
    endpoints_ = *loaded;
  }

  Endpoints endpoints_;
};

}  // namespace qm::test
