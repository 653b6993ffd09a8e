// CPU milliseconds (median of 9) of the connections page's cost per poll and the traffic stream's parser:
//   - a "/connections" answer of 1,000 and 10,000 connections read against
//     the answer before and applied to the monitor (speeds, closed list,
//     order); target under 5 ms per poll at 10,000. Also with a tenth of
//     the connections new and a tenth ended every poll. The reference is
//     the shared strict JSON reader building a document of the same body,
//     in the same run ("read" is the whole body read into new records);
//   - the list_connections answer (the whole view a page gets first) written
//     from those records, with each row's text already written and right
//     after every row changed (none written); target under 15 ms at 10,000.
//     The reference is the same view built as a tree and written;
//   - "/traffic" lines through the line splitter, against the shared reader
//     parsing each line;
//   - the application-policy rewrite of a profile of about 8 MiB.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "traffic/app_policies.h"
#include "traffic/connection_records.h"
#include "traffic/connections_monitor.h"
#include "traffic/traffic_state.h"

namespace {

constexpr int kRounds = 9;

// CPU time of this thread: the figure the target is about, and steadier
// than wall time on a machine shared with other work.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    double start = thread_cpu_ms();
    f();
    samples.push_back(thread_cpu_ms() - start);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// An answer the way the core writes it, with `n` connections whose counters
// grow with `round`.
std::string connections_answer(int n, int round, int first = 0) {
  std::string out = R"({"downloadTotal":123456789,"uploadTotal":98765432,"connections":[)";
  char buf[1024];
  for (int i = first; i < first + n; ++i) {
    std::snprintf(buf, sizeof buf,
                  R"(%s{"id":"%08x-e89b-12d3-a456-4266141740%02d","metadata":{"network":"tcp","type":"HTTP",)"
                  R"("sourceIP":"127.0.0.1","destinationIP":"93.184.216.%d","sourcePort":"%d","destinationPort":"443",)"
                  R"("inboundIP":"127.0.0.1","inboundPort":"2080","inboundName":"mixed-in","host":"host-%d.example.com",)"
                  R"("dnsMode":"normal","processPath":"/usr/lib/firefox-esr/firefox-esr","specialProxy":""},)"
                  R"("upload":%d,"download":%d,"start":"2024-05-01T10:%02d:%02d.123456Z","chains":["node-%d","select"],)"
                  R"("rule":"final","rulePayload":""})",
                  i != first ? "," : "", i, i % 100, i % 250, 20000 + i % 40000, i, 1000 * round + i, 50000 * round + 7 * i,
                  i / 60 % 60, i % 60, i % 30);
    out += buf;
  }
  out += R"(],"memory":0})";
  return out;
}

void bench_connections(int n) {
  std::vector<std::string> answers = {connections_answer(n, 1), connections_answer(n, 2)};
  bool ok = true;
  double reference = median_ms([&] { ok &= qm::parse_json_strict(answers[1]).has_value(); });
  double read = median_ms([&] { ok &= qm::traffic::read_connections_frame(answers[1]).has_value(); });
  // A followed core whose previous answer is applied: every poll reads the
  // next answer against the one the monitor kept and applies it, as the
  // reader does (all connections matched, speeds computed). The body is
  // handed over by the request, outside the figure.
  qm::traffic::MonitorData monitor;
  qm::traffic::reset_connections_monitor(monitor, qm::ControllerAccess{1, "s"});
  ok &= qm::traffic::apply_connections_answer(monitor, answers[0], qm::MonotonicTime{}).has_value();
  int seconds = 1;
  auto polls = [&](const std::vector<std::string>& bodies) {
    std::vector<double> samples;
    for (int i = 0; i < kRounds; ++i) {
      std::string body = bodies[static_cast<std::size_t>(i + 1) % bodies.size()];
      double start = thread_cpu_ms();
      ok &= qm::traffic::apply_connections_answer(monitor, std::move(body),
                                                  qm::MonotonicTime{std::chrono::seconds(seconds)})
                .has_value();
      samples.push_back(thread_cpu_ms() - start);
      ++seconds;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  };
  double one_poll = polls(answers);
  // Then a tenth of the connections ended and as many new ones each poll.
  std::vector<std::string> churning;
  for (int round = 0; round <= kRounds; ++round) churning.push_back(connections_answer(n, round + 3, round * n / 10));
  double churn = polls(churning);
  double answer = median_ms([&] { ok &= !qm::traffic::connections_view(monitor).text.empty(); });
  std::vector<double> fresh;
  for (int i = 0; i < kRounds; ++i) {
    for (const qm::traffic::Connection& c : monitor.active) c.row_text.text.clear();
    double start = thread_cpu_ms();
    ok &= !qm::traffic::connections_view(monitor).text.empty();
    fresh.push_back(thread_cpu_ms() - start);
  }
  std::sort(fresh.begin(), fresh.end());
  // The reference: the same rows built as trees (the record's own) and written.
  double tree = median_ms([&] {
    qm::Json view = {{"active", qm::Json::array()}, {"closed", qm::Json::array()}};
    for (const qm::traffic::Connection& c : monitor.active) view["active"].push_back(qm::traffic::connection_json(c));
    for (const qm::traffic::Connection& c : monitor.closed) view["closed"].push_back(qm::traffic::connection_json(c));
    ok &= !qm::dump_json(view).empty();
  });
  std::printf("connections %6d (%.1f MiB): read %.2f ms, read+apply per poll %.2f ms (target < 5), "
              "with a tenth new and a tenth ended %.2f ms; "
              "list_connections answer %.2f ms, after every row changed %.2f ms (target < 15); "
              "shared reader's document alone %.2f ms (%.1fx the read); the view as a tree, written %.2f ms%s\n",
              n, static_cast<double>(answers[1].size()) / (1 << 20), read, one_poll, churn, answer,
              fresh[fresh.size() / 2], reference, reference / read, tree, ok ? "" : " FAILED");
}

void bench_traffic_lines() {
  std::string stream;
  for (int i = 0; stream.size() < (8u << 20); ++i) {
    stream += "{\"up\":" + std::to_string(i * 37 % 100000000) + ",\"down\":" + std::to_string(i * 91 % 1000000000) + "}\n";
  }
  std::size_t lines = 0;
  double ms = median_ms([&] {
    qm::traffic::StreamLineSplitter splitter;
    lines = 0;
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
      auto samples = splitter.feed(std::string_view(stream).substr(at, 4096));
      if (samples) lines += samples->size();
    }
  });
  double reference = median_ms([&] {
    std::size_t start = 0;
    for (std::size_t end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1) {
      (void)qm::parse_json_strict(std::string_view(stream).substr(start, end - start));
    }
  });
  std::printf("traffic lines: %zu lines (%.1f MiB) in %.1f ms = %.0f MiB/s, %.1f M lines/s; shared reader per "
              "line %.1f ms (%.1fx the splitter)\n",
              lines, static_cast<double>(stream.size()) / (1 << 20), ms,
              static_cast<double>(stream.size()) / (1 << 20) / (ms / 1000), static_cast<double>(lines) / ms / 1000,
              reference, reference / ms);
}

void bench_policy_rewrite() {
  qm::Json outbounds = qm::Json::array();
  for (int i = 0; i < 2048; ++i) {
    outbounds.push_back({{"type", "shadowsocks"}, {"tag", "node-" + std::to_string(i)}, {"server", "127.0.0.1"},
                         {"server_port", 10000 + i}, {"password", std::string(3900, 'p')}});
  }
  qm::Json profile = {{"outbounds", outbounds}, {"route", {{"final", "node-0"}, {"rules", qm::Json::array()}}}};
  std::string text = profile.dump();
  qm::traffic::AppPolicyMap map;
  for (int i = 0; i < 1024; ++i) map["app-" + std::to_string(i) + (i % 2 ? ".exe" : "")] = i % 3 ? "proxy" : "direct";
  bool ok = true;
  double rewrite = median_ms([&] { ok &= qm::traffic::build_app_policy_rules(text, map).has_value(); });
  double reference = median_ms([&] { ok &= qm::parse_json_strict(text).has_value(); });
  std::printf("policy rewrite of a %.1f MiB profile with 1,024 applications: %.1f ms; its parse alone %.1f ms%s\n",
              static_cast<double>(text.size()) / (1 << 20), rewrite, reference, ok ? "" : " FAILED");
}

}  // namespace

int main() {
  bench_connections(1000);
  bench_connections(10000);
  bench_traffic_lines();
  bench_policy_rewrite();
  return 0;
}
