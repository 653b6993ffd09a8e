// quenmoor-test-endpoints --state DIR [--fixtures DIR] [--hang-cap-ms N]
//
// Loopback stand-ins for every outside HTTP endpoint the client reaches:
// makes a test CA, serves HTTP and HTTPS on 127.0.0.1 and 127.0.0.2, writes
// DIR/endpoints.json and DIR/server.json, and runs until SIGTERM (exit 0).
// Exit 2 for a bad command line, 1 when it cannot start.

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "server.h"
#include "state_files.h"
#include "test_ca.h"

namespace {

using namespace qm::test_endpoints;
namespace fs = std::filesystem;

struct Options {
  fs::path state;
  fs::path fixtures;
  std::chrono::milliseconds hang_cap{120'000};
};

// Each flag takes the argument after it, so a flag in last place fails, and a repeated flag keeps
// its last value. An empty state path at the end means --state was not given.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string_view value = argv[++i];
    if (flag == "--state") {
      // Made absolute because paths built from it are printed and handed to server.json, whose
      // reader may run in another folder.
      options.state = fs::absolute(value);
    } else if (flag == "--fixtures") {
      options.fixtures = fs::absolute(value);
    } else if (flag == "--hang-cap-ms") {
      unsigned long ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The whole value must be a number from 1 to 3,600,000: "500" passes, while "500ms" stops at
      // the m and is refused, as are "0" and "-5".
      if (ec != std::errc() || end != value.data() + value.size() || ms == 0 || ms > 3'600'000) return false;
      options.hang_cap = std::chrono::milliseconds(ms);
    } else {
      return false;
    }
  }
  return !options.state.empty();
}

int fail_with(const qm::Error& error) {
  std::fprintf(stderr, "quenmoor-test-endpoints: %s\n", error.describe().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: quenmoor-test-endpoints --state DIR [--fixtures DIR] [--hang-cap-ms N]\n");
    return 2;
  }
  std::error_code ec;
  fs::create_directories(options.state, ec);
  // create_directories reports no error for a folder that already exists, so the chmod narrows an
  // old folder to its owner as well as a new one.
  if (ec || ::chmod(options.state.c_str(), 0700) != 0) {
    std::fprintf(stderr, "quenmoor-test-endpoints: %s: cannot create the state folder\n", options.state.c_str());
    return 1;
  }

  qm::Result<TestCa> ca = make_test_ca();
  if (!ca) return fail_with(ca.error());
  qm::Result<TestCaFiles> files = write_test_ca(*ca, options.state);
  if (!files) return fail_with(files.error());

  qm::Result<std::shared_ptr<ReleaseSigner>> signer = ReleaseSigner::make();
  if (!signer) return fail_with(signer.error());

  qm::Result<std::unique_ptr<Server>> server = Server::bind(
      {ca->server_cert_pem, ca->server_key_pem, *ca, options.fixtures, *signer, options.hang_cap});
  if (!server) return fail_with(server.error());

  // The ports come from the bound server, so both JSON files have to wait until bind has
  // succeeded.
  const Ports& ports = (*server)->ports();
  fs::path endpoints_file = options.state / "endpoints.json";
  fs::path server_file = options.state / "server.json";
  if (qm::Status s = write_json_file(endpoints_file, endpoints_document(ports, files->ca_cert, (*signer)->public_key())); !s) {
    return fail_with(s.error());
  }
  // Written second because it is given the path of endpoints.json: whoever finds server.json finds
  // that file already in place.
  if (qm::Status s = write_json_file(server_file, server_document(ports, files->ca_cert, endpoints_file, ::getpid()));
      !s) {
    return fail_with(s.error());
  }
  std::printf("ready %s\n", server_file.c_str());
  // Output to a pipe is buffered in blocks; without the flush a waiting parent would not see the
  // ready line while run() is serving.
  std::fflush(stdout);
  return (*server)->run();
}
