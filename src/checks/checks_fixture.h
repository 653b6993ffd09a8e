#pragma once

// Test-only: one scripted stand-in for every service site and a stand-in
// core that maps their names to it, shared by the tests of a suite.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "checks/check_engine.h"
#include "checks/service_sites.h"
#include "testing/scripted_services.h"
#include "testing/standin_core.h"

namespace qm::checks {

inline std::vector<std::string> site_hosts() {
  std::vector<std::string> hosts;
  for (std::string_view site : sites::kAllSites) hosts.emplace_back(site.substr(site.find("://") + 3));
  return hosts;
}

class ServicesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    services_ = new test::ScriptedServices();
    ASSERT_TRUE(services_->running());
    core_ = new test::StandInCore(services_->core_behaviour(site_hosts()));
    ASSERT_TRUE(core_->wait_ready());
  }
  static void TearDownTestSuite() {
    delete core_;
    core_ = nullptr;
    if (services_ && services_->running()) {
      EXPECT_EQ(services_->server().stop(), 0);
    }
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(core_, nullptr); }

  // The check client of a run through the stand-in core.
  CheckClient via(double timeout_scale = 1.0) const {
    CheckClient client = *unlock_proxy_client(core_->proxy_port, services_->server().ca_file().string());
    client.timeout_scale = timeout_scale;
    return client;
  }

  static inline test::ScriptedServices* services_ = nullptr;
  static inline test::StandInCore* core_ = nullptr;
};

}  // namespace qm::checks
