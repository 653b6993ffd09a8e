#pragma once

// For tests: outside services by their real names, answered on loopback.
// The test endpoints server runs with a fixtures folder whose
// "services.json" scripts the answers per host and path; the stand-in core's
// behaviour maps each name to that server, which answers TLS for the name
// with a certificate from its test CA. Requests are logged one a line in
// "services.log". Test-only.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "test_server.h"
#include "testing/programs.h"
#include "testing/standin_core.h"
#include "testing/temp_dir.h"

namespace qm::test {

class ScriptedServices {
 public:
  ScriptedServices() {
    std::filesystem::create_directories(fixtures());
    auto started = tools::TestEndpointsServer::start(test_endpoints_path(), dir_.path() / "state", fixtures());
    if (!started) {
      ADD_FAILURE() << started.error().describe();
      return;
    }
    server_.emplace(std::move(*started));
  }

  bool running() const { return server_.has_value(); }
  tools::TestEndpointsServer& server() { return *server_; }
  std::filesystem::path fixtures() const { return dir_.path() / "fixtures"; }

  // The "run" behaviour of a stand-in core that sends every name in `hosts`
  // to this server's HTTPS port.
  Json core_behaviour(const std::vector<std::string>& hosts) const {
    Json map = Json::object();
    for (const std::string& host : hosts) map[host] = "127.0.0.1:" + std::to_string(server_->info().https_port);
    return Json{{"run", {{"hosts", map}}}};
  }

  // Replaces the script whole (the server reads it per request) and empties
  // the request log.
  void script(const Json& answers) {
    std::filesystem::path next = fixtures() / "services.json.next";
    write_file(next, dump_json(answers));
    std::filesystem::rename(next, fixtures() / "services.json");
    std::filesystem::remove(fixtures() / "services.log");
  }

  // "METHOD host/target" per request since the last script().
  std::vector<std::string> requests() const {
    std::ifstream in(fixtures() / "services.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_;
  std::optional<tools::TestEndpointsServer> server_;
};

// A suite sharing one ScriptedServices and one stand-in core that maps the
// names `Hosts()` gives to it, for all its tests.
template <std::vector<std::string> (*Hosts)()>
class ScriptedServicesSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    services_ = new ScriptedServices();
    ASSERT_TRUE(services_->running());
    core_ = new StandInCore(services_->core_behaviour(Hosts()));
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

  static inline ScriptedServices* services_ = nullptr;
  static inline StandInCore* core_ = nullptr;
};

}  // namespace qm::test
