#include "connection/egress_check.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/messages.h"
#include "connection/core_process.h"

namespace qm {

namespace {

constexpr std::string_view kEgressTimeout = "native.proxyEgressTimeout";
// Where the system's trust store lives on Debian; the test CA is added to it.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct Probe {
  CURL* curl = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  std::optional<std::string> failure;  // set when the probe failed
  bool done = false;
};

void set_up_probe(Probe& probe, const std::string& url, const std::string& proxy, const EgressTargets& targets) {
  CURL* c = probe.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, CURLPROXY_HTTP);
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(targets.race_limit.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, probe.error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  if (!targets.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, targets.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, kSystemCaPath);
  }
}

// The probe's result once curl has finished it.
std::optional<std::string> probe_failure(Probe& probe, CURLcode code) {
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    if (probe.error_text[0]) text += fmt::format(": {}", probe.error_text);
    return text;
  }
  long status = 0;
  curl_easy_getinfo(probe.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return std::nullopt;
  return message_with_values("native.probeHttpStatus", {{"status", detail_from_int(static_cast<int>(status))}});
}

// Owns the multi handle and the four easy handles for one race.
struct Race {
  CURLM* multi = curl_multi_init();
  std::array<Probe, 4> probes;
  ~Race() {
    for (Probe& probe : probes) {
      if (!probe.curl) continue;
      if (multi) curl_multi_remove_handle(multi, probe.curl);
      curl_easy_cleanup(probe.curl);
    }
    if (multi) curl_multi_cleanup(multi);
  }
};

void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

EgressTargets egress_targets(const Endpoints& endpoints) {
  EgressTargets targets;
  targets.urls = endpoints.egress_check_urls;
  targets.ca_file = endpoints.ca_file;
  return targets;
}

void EgressChannel::send(EgressOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_ || closed_) return;
    outcome_ = std::move(outcome);
  }
  ready_.notify_all();
}

void EgressChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

EgressChannel::Receive EgressChannel::receive_for(std::chrono::milliseconds slice, EgressOutcome& out) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, slice, [&] { return outcome_.has_value() || closed_; });
  if (outcome_) {
    out = *outcome_;
    return Receive::kOutcome;
  }
  return closed_ ? Receive::kClosed : Receive::kNothing;
}

EgressOutcome verify_proxy_egress(std::uint16_t proxy_port, const EgressTargets& targets) {
  curl_ready();
  auto deadline = std::chrono::steady_clock::now() + targets.race_limit;
  std::string proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
  Race race;
  if (!race.multi) return std::string("curl_multi_init failed");
  for (std::size_t i = 0; i < race.probes.size(); ++i) {
    Probe& probe = race.probes[i];
    probe.curl = curl_easy_init();
    if (!probe.curl) return std::string("curl_easy_init failed");
    set_up_probe(probe, targets.urls[i], proxy, targets);
    curl_easy_setopt(probe.curl, CURLOPT_PRIVATE, &probe);
    curl_multi_add_handle(race.multi, probe.curl);
  }
  std::size_t finished = 0;
  while (finished < race.probes.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string(kEgressTimeout);
    int running = 0;
    curl_multi_perform(race.multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(race.multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Probe* probe = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&probe));
      probe->failure = probe_failure(*probe, message->data.result);
      probe->done = true;
      ++finished;
      if (!probe->failure) return std::nullopt;  // the first 2xx ends the race
    }
    if (finished == race.probes.size()) break;
    int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 100));
    curl_multi_poll(race.multi, nullptr, 0, wait_ms, nullptr);
  }
  std::string joined;
  for (const Probe& probe : race.probes) {
    if (!joined.empty()) joined += "; ";
    joined += probe.failure.value_or("");
  }
  return joined;
}

Result<EgressOutcome> wait_egress_result(EgressChannel& channel, const platform::SocketAddress& address,
                                         std::chrono::nanoseconds limit, std::optional<CoreProcess>& core,
                                         const std::atomic<bool>& interrupt) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  EgressOutcome outcome;
  for (;;) {
    RETURN_IF_ERROR(check_core_starting(core, interrupt));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto slice = std::clamp(left, std::chrono::milliseconds(0), kEgressWaitSlice);
    EgressChannel::Receive got = channel.receive_for(slice, outcome);
    if (got == EgressChannel::Receive::kOutcome) break;
    if (got == EgressChannel::Receive::kClosed || std::chrono::steady_clock::now() >= deadline) {
      outcome = std::string(kEgressTimeout);
      break;
    }
  }
  // The answer only counts if the core still serves the port it came through.
  RETURN_IF_ERROR(check_core_starting(core, interrupt));
  ASSIGN_OR_RETURN(bool accepted, platform::tcp_accepts(address, kCorePortProbeStep));
  if (!accepted) {
    return fail(message_with_values("native.coreListenTimeout", {{"port", Json(address.port)}, {"seconds", Json(0)}}));
  }
  return outcome;
}

Result<EgressOutcome> verify_core_egress(Core& core, std::uint16_t proxy_port, const EgressTargets& targets) {
  auto channel = std::make_shared<EgressChannel>();
  // The thread gets copies and the channel only: it may end long after this
  // call, the connect and even the Core have gone.
  try {
    std::thread([channel, proxy_port, targets] {
      struct CloseOnExit {
        EgressChannel& channel;
        ~CloseOnExit() { channel.close(); }
      } closer{*channel};
      channel->send(verify_proxy_egress(proxy_port, targets));
    }).detach();
  } catch (const std::system_error& error) {
    // Without a check thread the egress stays unconfirmed; the core itself
    // is still judged by the wait below.
    channel->send(fmt::format("egress check thread: {}", error.what()));
  }
  return wait_egress_result(*channel, platform::SocketAddress{"127.0.0.1", proxy_port}, kEgressWaitLimit, core.core,
                            *core.interrupt);
}

}  // namespace qm
