// Node probing through the stand-in core against the loopback endpoints, in
// one run:
//   1. begin_probe to ready for 1, 64 and 512 nodes (ratio to 1 node);
//   2. 512 delay probes, 64 at a time as coroutines on one I/O thread (as
//      the client runs them), through the probe core against a local 204
//      page, beside the same 512 cold-and-warm HEAD pairs made by
//      libcurl directly through the same inbound, 64 threads at a time
//      (ratio ours / curl; target <= 1.2);
//   3. the top loopback download rate measured by the speed test beside
//      libcurl reading the same route through the same inbound for the same
//      10 seconds (ratio ours / curl).

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/endpoints.h"
#include "net/http_client.h"
#include "probing/delay_probe.h"
#include "probing/probe_session.h"
#include "probing/speed_test.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kProbes = 512;
constexpr int kAtOnce = qm::probing::kMaxDelayProbes;

std::string nodes(int count) {
  qm::Json outbounds = qm::Json::array();
  for (int i = 0; i < count; ++i) {
    outbounds.push_back({{"tag", "n" + std::to_string(i)}, {"type", "vmess"}, {"server", "127.0.0.1"},
                         {"server_port", 443}, {"uuid", "2f6b2c5e-3d7a-4c1b-9e8f-5a4b3c2d1e0f"}});
  }
  return qm::dump_json(qm::Json{{"outbounds", outbounds}});
}

std::vector<std::string> tags(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("n" + std::to_string(i));
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `work(i)` for i in 0..count-1 on `threads` threads taking the next index.
template <class Work>
double run_parallel(int count, int threads, Work work) {
  std::atomic<int> next{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < count;) work(i);
      });
    }
  }
  return seconds_since(start);
}

// `count` delay probes of the nodes n0, n1, ..., `at_once` at a time, as
// coroutines on one thread.
double run_probes(qm::probing::ProbeRegistry& probes, const qm::Endpoints& endpoints, const std::string& id,
                  int count, int at_once, std::atomic<int>& failed) {
  boost::asio::io_context io;
  const std::vector<std::string> names = tags(count);
  int next = 0;
  auto start = Clock::now();
  for (int w = 0; w < at_once; ++w) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (next < count) {
            const std::string& name = names[next++];
            qm::Result<qm::probing::ProbeDelay> delay =
                co_await qm::probing::probe_node_delay(probes, endpoints, id, name);
            if (!delay) ++failed;
          }
        },
        boost::asio::detached);
  }
  io.run();
  return seconds_since(start);
}

// A cold HEAD and a warm one on the same handle, as the delay probe does.
bool curl_delay_pair(const std::string& url, const std::string& proxy, const std::string& ca) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 6000L);
  long status = 0;
  bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ok = ok && status == 204 && curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  return ok;
}

struct CurlRead {
  Clock::time_point start;
  std::uint64_t bytes = 0;
};

std::size_t count_piece(char*, std::size_t size, std::size_t n, void* user) {
  auto* read = static_cast<CurlRead*>(user);
  read->bytes += size * n;
  return seconds_since(read->start) >= 10.0 ? 0 : size * n;
}

double curl_download_mbps(const std::string& url, const std::string& proxy, const std::string& ca) {
  CURL* h = curl_easy_init();
  CurlRead read{Clock::now()};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65'536L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &read);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return static_cast<double>(read.bytes) * 8 / 1e6 / seconds_since(read.start);
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::tools::TempDir dir("quenmoor-bench");
  auto server = qm::tools::TestEndpointsServer::start(QUENMOOR_TEST_ENDPOINTS_PATH, dir.path() / "state");
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().describe().c_str());
    return 1;
  }
  auto loaded = qm::load_endpoints_file(server->endpoints_file().string());
  if (!loaded) return 1;
  qm::Endpoints endpoints = *loaded;
  const std::string ca = server->ca_file().string();
  qm::probing::ProbeCoreLaunch launch;
  launch.core = QUENMOOR_CORE_PATH;
  qm::probing::ProbeRegistry probes(launch);
  const std::string all = nodes(kProbes);

  std::printf("begin_probe to ready:\n");
  double one = 0;
  for (int count : {1, 64, 512}) {
    std::vector<double> samples;
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      auto id = probes.begin(all, tags(count));
      samples.push_back(seconds_since(start) * 1000);
      if (!id) {
        std::fprintf(stderr, "begin_probe: %s\n", id.error().describe().c_str());
        return 1;
      }
      probes.end(*id);
    }
    std::sort(samples.begin(), samples.end());
    double median = samples[samples.size() / 2];
    if (count == 1) one = median;
    std::printf("  %3d nodes: %7.1f ms (x%.2f of one node)\n", count, median, median / one);
  }

  auto id = probes.begin(all, tags(kProbes));
  if (!id) return 1;
  endpoints.delay_check_urls = {server->https("/generate_204"), server->https("/generate_204")};
  std::atomic<int> failed{0};
  qm::http::load_trust(endpoints.ca_file);
  double ours = run_probes(probes, endpoints, *id, kProbes, kAtOnce, failed);
  double curl = run_parallel(kProbes, kAtOnce, [&](int i) {
    auto node = probes.lookup(*id, "n" + std::to_string(i));
    if (!node || !curl_delay_pair(endpoints.delay_check_urls[0], node->proxy_url(), ca)) ++failed;
  });
  std::printf("512 delay probes, 64 at once: ours %.2f s, curl %.2f s, ratio %.2f (target <= 1.2)%s\n", ours, curl,
              ours / curl, failed ? " (some failed)" : "");

  const std::string down = server->https("/__down?bytes=4000000000");
  endpoints.speed_download_urls = {down, down, down, down};
  auto speed = qm::probing::speed_test_download(probes, endpoints, *id, "n0", {});
  auto node = probes.lookup(*id, "n0");
  double curl_mbps = curl_download_mbps(down, node->proxy_url(), ca);
  if (!speed) {
    std::fprintf(stderr, "speed test: %s\n", speed.error().describe().c_str());
    return 1;
  }
  std::printf("top loopback download: ours %.0f Mbit/s, curl %.0f Mbit/s, ratio %.2f\n", speed->mbps, curl_mbps,
              speed->mbps / curl_mbps);
  probes.end(*id);
  return 0;
}
