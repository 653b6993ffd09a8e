// LAN discovery in network namespaces of this benchmark's own (root and
// iproute2; it says so and stops otherwise):
//   - multicast: service B starts, then service A lists B (B's start line to
//     A's devices line, on the shared monotonic clock), beside the
//     announcement period that bounds it;
//   - mDNS: the same with mDNS alone;
//   - the scan of an empty /24 beside a bare sweep of the same addresses
//     (64 TCP connects at a time, 400 ms each, nothing after the connect)
//     measured in the same run.

#include <iostream>

#include "testing/netns_harness.h"
#include "testing/programs.h"
#include "testing/temp_dir.h"

namespace {

using qm::Json;
using qm::lan::fixtures::TestLan;
using namespace std::chrono_literals;

std::optional<long long> discovery_ms(const std::string& mode, const std::filesystem::path& dir) {
  std::string why;
  std::unique_ptr<TestLan> lan = TestLan::make(2, why);
  if (!lan) {
    std::cout << "skipped: " << why << "\n";
    return std::nullopt;
  }
  auto start = [&](int h) {
    std::filesystem::path data = dir / (mode + std::to_string(h));
    std::filesystem::create_directories(data);
    return lan->start(h, qm::test::lan_peer_path(), dir / (mode + "out" + std::to_string(h)),
                      {"--dir", data.string(), "--discover", mode});
  };
  auto any = [](const Json&) { return true; };
  TestLan::Device* a = start(1);
  if (!a || !TestLan::wait_line(a->out, "started", any, 15s)) return std::nullopt;
  TestLan::Device* b = start(2);
  std::optional<Json> b_up = b ? TestLan::wait_line(b->out, "started", any, 15s) : std::nullopt;
  if (!b_up) return std::nullopt;
  std::string fp = b_up->at("fingerprint");
  std::optional<Json> seen =
      TestLan::wait_line(a->out, "devices", [&](const Json& l) { return TestLan::lists(l, fp); }, 20s);
  if (!seen) return std::nullopt;
  return seen->at("at").get<long long>() - b_up->at("at").get<long long>();
}

std::optional<std::pair<long long, long long>> empty_scan_ms(const std::filesystem::path& dir) {
  std::string why;
  std::unique_ptr<TestLan> lan = TestLan::make(1, why);
  if (!lan) return std::nullopt;
  auto any = [](const Json&) { return true; };
  TestLan::Device* sweep = lan->start(1, qm::test::lan_peer_path(), dir / "sweep", {"--sweep"});
  std::optional<Json> swept = sweep ? TestLan::wait_line(sweep->out, "sweep", any, 60s) : std::nullopt;
  std::filesystem::create_directories(dir / "scan-data");
  TestLan::Device* scan = lan->start(1, qm::test::lan_peer_path(), dir / "scan",
                                     {"--dir", (dir / "scan-data").string(), "--discover", "none", "--scan"});
  std::optional<Json> scanned = scan ? TestLan::wait_line(scan->out, "scan", any, 60s) : std::nullopt;
  if (!swept || !scanned) return std::nullopt;
  return std::make_pair(scanned->at("ms").get<long long>(), swept->at("ms").get<long long>());
}

}  // namespace

int main() {
  qm::test::TempDir dir;
  const double period = 5000.0;
  for (std::string mode : {"multicast", "mdns"}) {
    std::optional<long long> ms = discovery_ms(mode, dir.path());
    if (!ms) {
      std::cout << mode << " discovery: not measured\n";
      continue;
    }
    std::cout << mode << " discovery (B start -> A lists B): " << *ms << " ms = " << (*ms / period)
              << " of the 5 s announcement period\n";
  }
  if (std::optional<std::pair<long long, long long>> scan = empty_scan_ms(dir.path())) {
    std::cout << "scan of an empty /24 (253 hosts): " << scan->first << " ms; bare connect sweep: " << scan->second
              << " ms; ratio " << (scan->second > 0 ? static_cast<double>(scan->first) / scan->second : 0.0) << "\n";
  } else {
    std::cout << "scan of an empty /24: not measured\n";
  }
  return 0;
}
