// Service availability checks, in one run:
//   1. a full 28-service run through the stand-in core against scripted
//      loopback answers that each wait D ms, beside the floor those delays
//      set (batches of four in table order, each as long as its longest
//      chain); the ratio shows what the run adds on top of the answers;
//   2. each of the 28 verdict rules on 512 KiB answer bodies, beside one
//      lower-cased copy and search of the same body (ratio rule / that).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/strings.h"
#include "checks/check_runs.h"
#include "checks/service_sites.h"
#include "checks/verdict_helpers.h"
#include "checks/verdicts.h"
#include "testing/scripted_services.h"

namespace {

using namespace qm;
using namespace qm::checks;
using Clock = std::chrono::steady_clock;
constexpr int kDelayMs = 300;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Requests per chain when every step answers (no redirects in this script).
int chain_steps(std::string_view id) {
  if (id == "bahamut") return 3;
  if (id == "chatgpt" || id == "netflix" || id == "disney") return 2;
  return 1;
}

Json delayed_script() {
  auto answer = [](std::string body) { return Json{{"body", std::move(body)}, {"delay_ms", kDelayMs}}; };
  Json script = Json::object();
  for (const std::string& host : sites::site_hosts()) script[host] = {{"*", answer("{}")}};
  script["ani.gamer.com.tw"] = {{"/ajax/getdeviceid.php", answer(R"({"deviceid":"abc"})")},
                                {"/ajax/token.php", answer("animeSn")},
                                {"/", answer(R"(data-geo="TW")")}};
  return script;
}

void full_run() {
  test::ScriptedServices services;
  if (!services.running()) return;
  test::StandInCore core(services.core_behaviour(sites::site_hosts()));
  if (!core.wait_ready()) return;
  Result<Endpoints> endpoints = load_endpoints_file(services.server().endpoints_file().string());
  if (!endpoints) return;
  services.script(delayed_script());

  int floor_steps = 0;
  for (std::size_t i = 0; i < kServiceIds.size(); i += kMaxChunk) {
    int longest = 0;
    for (std::size_t j = i; j < std::min(i + kMaxChunk, kServiceIds.size()); ++j) {
      longest = std::max(longest, chain_steps(kServiceIds[j]));
    }
    floor_steps += longest;
  }
  double floor = floor_steps * kDelayMs / 1000.0;
  UnlockChecks checks;
  // Room for one chunk and its trace at once, as the runtime's network pool has.
  boost::asio::thread_pool pool(kMaxChunk + 1);
  auto start = Clock::now();
  UnlockBatch batch = checks.run(core.proxy_port, *endpoints, "bench", {}, true, pool);
  double took = seconds_since(start);
  std::printf("28-service run: %.3f s for %zu results; scripted-delay floor %.3f s; ratio %.2f\n", took,
              batch.items.size(), floor, took / floor);
}

template <class F>
double per_call_us(F f, int rounds) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return seconds_since(start) * 1e6 / rounds;
}

void rules_on_large_bodies() {
  // 512 KiB of page-like text without any marker: every test scans it all.
  std::string filler;
  while (filler.size() < kBodyCap) filler += "<div class=\"Row\">Some Title Text 0123456789</div>\n";
  filler.resize(kBodyCap);
  UnlockResponse page;
  page.status = 200;
  page.final_url = "https://www.example.test/a/b";
  page.body = filler;
  page.header_text = "a=b\n";

  volatile std::size_t sink = 0;
  const int rounds = 20;
  double reference = per_call_us([&] { sink = sink + lower_ascii(page.body).find("not-there"); }, rounds);
  const std::map<std::string, std::function<UnlockOutcome()>> rules = {
      {"chatgpt", [&] { return evaluate_chatgpt(page, page); }},
      {"claude", [&] { return evaluate_claude(page); }},
      {"gemini", [&] { return evaluate_gemini(page); }},
      {"copilot", [&] { return evaluate_copilot(page); }},
      {"perplexity", [&] { return evaluate_perplexity(page); }},
      {"metaai", [&] { return evaluate_metaai(page); }},
      {"netflix", [&] { return evaluate_netflix(page, page); }},
      {"disney", [&] { return evaluate_disney(page, page); }},
      {"youtube", [&] { return evaluate_youtube(page); }},
      {"prime", [&] { return evaluate_prime(page); }},
      {"max", [&] { return evaluate_max(page); }},
      {"paramount", [&] { return evaluate_paramount(page); }},
      {"peacock", [&] { return evaluate_peacock(page); }},
      {"hulu", [&] { return evaluate_hulu(page); }},
      {"dazn", [&] { return evaluate_dazn(page); }},
      {"abema", [&] { return evaluate_abema(page); }},
      {"bahamut", [&] { return evaluate_bahamut(page, page, page); }},
      {"bilibili", [&] { return evaluate_bilibili(page); }},
      {"bbc", [&] { return evaluate_bbc(page); }},
      {"iqiyi", [&] { return evaluate_iqiyi(page); }},
      {"kktv", [&] { return evaluate_kktv(page); }},
      {"viu", [&] { return evaluate_viu(page); }},
      {"mytvsuper", [&] { return evaluate_mytvsuper(page); }},
      {"spotify", [&] { return evaluate_spotify(page); }},
      {"tiktok", [&] { return evaluate_tiktok(page); }},
      {"apple", [&] { return evaluate_apple(page); }},
      {"wikipedia", [&] { return evaluate_wikipedia(page); }},
      {"reddit", [&] { return evaluate_reddit(page); }},
  };
  std::printf("reference (lower-cased copy and one search of 512 KiB): %.1f us\n", reference);
  double total = 0;
  for (std::string_view id : kServiceIds) {
    double us = per_call_us([&] { sink = sink + rules.at(std::string(id))().error_code.size(); }, rounds);
    total += us;
    std::printf("  %-10s %8.1f us  ratio %.2f\n", std::string(id).c_str(), us, us / reference);
  }
  std::printf("all 28 rules on 512 KiB bodies: %.1f us, ratio %.2f\n", total, total / reference);
}

}  // namespace

int main() {
  full_run();
  rules_on_large_bodies();
  return 0;
}
