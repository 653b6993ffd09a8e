/*
 * Launches the endpoints program as a child process and turns the server.json it writes into ports
 * and file paths. start() clears an old state file, spawns the child, then polls until the child
 * ends, the file appears or the deadline passes. The parsed Info is kept beside the Child, and the
 * URL methods take their ports from it.
 */
#include "test_server.h"

#include <thread>

#include "base/json.h"

namespace qm::tools {
namespace {

std::string url(const char* scheme, const char* host, std::uint16_t port, std::string_view path) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + std::string(path);
}

Result<TestEndpointsServer::Info> parse_info(const std::string& text) {
  ASSIGN_OR_RETURN(Json doc, parse_json_strict(text));
  // at() throws on a missing member and get() on a wrong type; both end as one error that names
  // server.json.
  try {
    TestEndpointsServer::Info info;
    info.ca_file = doc.at("caFile").get<std::string>();
    info.endpoints_file = doc.at("endpointsFile").get<std::string>();
    const Json& ports = doc.at("ports");
    info.http_port = ports.at("http").at("127.0.0.1").get<std::uint16_t>();
    info.http_other_port = ports.at("http").at("127.0.0.2").get<std::uint16_t>();
    info.https_port = ports.at("https").at("127.0.0.1").get<std::uint16_t>();
    info.https_other_port = ports.at("https").at("127.0.0.2").get<std::uint16_t>();
    return info;
  } catch (const Json::exception& ex) {
    return fail("tools.serverStartFailed", std::string("server.json: ") + ex.what());
  }
}

}  // namespace

Result<TestEndpointsServer> TestEndpointsServer::start(const std::filesystem::path& program,
                                                       const std::filesystem::path& state_dir,
                                                       const std::filesystem::path& fixtures,
                                                       std::chrono::milliseconds deadline) {
  std::error_code ec;
  std::filesystem::path server_file = state_dir / "server.json";
  // A server.json left by an earlier run would be taken for the new server's and give out its old
  // ports.
  std::filesystem::remove(server_file, ec);
  ChildOptions options;
  options.argv = {program.string(), "--state", state_dir.string()};
  if (!fixtures.empty()) {
    options.argv.push_back("--fixtures");
    options.argv.push_back(fixtures.string());
  }
  options.stderr_file = state_dir.parent_path() / (state_dir.filename().string() + ".log");
  // Owns the child once it is spawned, so an early return below also ends the process, through
  // Child's destructor.
  TestEndpointsServer server;
  ASSIGN_OR_RETURN(server.child_, Child::spawn(options));

  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    // A zero wait only polls. The exit is looked at before the file, so a program that wrote
    // server.json but has already ended counts as failed.
    if (std::optional<int> status = server.child_.wait_for_exit(std::chrono::milliseconds(0))) {
      return fail("tools.serverStartFailed", "exited with status " + std::to_string(*status) + "; see " +
                                                 options.stderr_file.string());
    }
    if (std::filesystem::exists(server_file, ec)) {
      std::optional<std::string> text = read_file(server_file, 1 << 20);
      if (!text) return fail("tools.serverStartFailed", "cannot read " + server_file.string());
      ASSIGN_OR_RETURN(server.info_, parse_info(*text));
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail("tools.serverStartFailed", "no server.json within " + std::to_string(deadline.count()) + " ms");
}

std::string TestEndpointsServer::http(std::string_view p) const { return url("http", "127.0.0.1", info_.http_port, p); }
std::string TestEndpointsServer::https(std::string_view p) const {
  return url("https", "127.0.0.1", info_.https_port, p);
}
// Same port as http(): only the host name differs, which is enough to make it another origin.
std::string TestEndpointsServer::http_localhost(std::string_view p) const {
  return url("http", "localhost", info_.http_port, p);
}
std::string TestEndpointsServer::https_localhost(std::string_view p) const {
  return url("https", "localhost", info_.https_port, p);
}
std::string TestEndpointsServer::http_other(std::string_view p) const {
  return url("http", "127.0.0.2", info_.http_other_port, p);
}
std::string TestEndpointsServer::https_other(std::string_view p) const {
  return url("https", "127.0.0.2", info_.https_other_port, p);
}

int TestEndpointsServer::stop() { return child_.stop(std::chrono::seconds(5)); }

}  // namespace qm::tools
