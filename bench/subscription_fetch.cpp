// A 2 MiB subscription over loopback HTTPS: download_subscription (a fresh
// client per download, the shared CA store, the body limit and the
// redirect hook) against the curl command-line program fetching the same
// URL in the same run (its process start included, which is what a user
// of the tool pays as well).
//
// Prints both medians and the ratio ours / curl.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "subscriptions/subscription_fetch.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20;
constexpr const char* kCurlProgram = "/usr/bin/curl";

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  qm::tools::TempDir dir("quenmoor-bench");
  auto server = qm::tools::TestEndpointsServer::start(QUENMOOR_TEST_ENDPOINTS_PATH, dir.path() / "state");
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().describe().c_str());
    return 1;
  }
  const std::string url = server->https("/big?bytes=2097152");
  qm::DownloadOptions options;
  options.ca_file = server->ca_file().string();

  std::vector<double> ours, curl;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    qm::Result<qm::Download> got = qm::download_subscription(url, {}, false, options);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!got || got->body.size() != 2'097'152) {
      std::fprintf(stderr, "download failed: %s\n", got ? "short body" : got.error().describe().c_str());
      return 1;
    }

    qm::tools::ChildOptions child;
    child.argv = {kCurlProgram, "-sS", "--fail", "--noproxy", "*", "--cacert", options.ca_file, "-o", "/dev/null", url};
    start = Clock::now();
    auto run = qm::tools::run_program(child, std::chrono::seconds(30));
    curl.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!run || run->status != 0) {
      std::fprintf(stderr, "curl failed: %s\n", run ? run->err.c_str() : run.error().describe().c_str());
      return 1;
    }
  }
  double a = median_ms(ours), b = median_ms(curl);
  std::printf("2 MiB subscription over loopback HTTPS, %d rounds\n", kRounds);
  std::printf("  download_subscription  median %8.2f ms\n", a);
  std::printf("  curl program           median %8.2f ms\n", b);
  std::printf("  ratio ours / curl             %8.2f\n", a / b);
  return server->stop() == 0 ? 0 : 1;
}
