/*
 * Measures how fast one node carries data by moving bytes through its proxy for a limited time and
 * up to a byte ceiling. Both tests first build a SpeedRun, which holds the node, a speed slot and
 * an HTTP client that the session's stop token aborts, and then block the calling thread on that
 * client. The download tries its endpoints in order until one attempt gives a final result, with a
 * DownloadMeter counting the body as it arrives. The upload posts blocks of zeros to a single
 * endpoint, sizing each from the speed of the one before and counting only what the server
 * confirms.
 */
#include "probing/speed_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "base/strings.h"
#include "probing/delay_probe.h"

namespace qm::probing {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Counts what one download brings and reports a stretch at most every
// 250 ms, so a rate is never divided by a time near zero.
class DownloadMeter {
 public:
  // Keeps references, so the session and the sink must outlive the meter. The first stretch starts
  // with the attempt, so its rate includes connecting and waiting for the head.
  DownloadMeter(const ProbeSession& session, const ProgressSink& progress, Clock::time_point attempt_start)
      : session_(session), progress_(progress), attempt_start_(attempt_start), last_report_(attempt_start) {}

  // False: stop reading (the session ended, the ceiling or the time is up).
  bool take(std::string_view piece) {
    // Kept apart from the other reasons to return false: a session's end must become an error,
    // while reaching the ceiling or the time limit still yields a result.
    if (session_.stopped()) {
      stopped_ = true;
      return false;
    }
    total_ += piece.size();
    stretch_ += piece.size();
    auto now = Clock::now();
    if (now - last_report_ >= kProgressStretch) {
      double rate = megabits_per_second(stretch_, std::chrono::duration<double>(now - last_report_).count());
      if (progress_) progress_({{"mbps", rate}, {"bytes", total_}});
      last_report_ = now;
      stretch_ = 0;
      peak_ = std::max(peak_, rate);
    }
    // The piece that crosses the ceiling is already counted in full, so the total may end slightly
    // above it.
    if (total_ >= kSpeedByteCeiling) return false;
    return now - attempt_start_ < kTransferTime;
  }

  bool stopped() const { return stopped_; }

  // The average covers the whole attempt, including connection time. A transfer shorter than one
  // stretch never sets a peak, so the average stands in: 1,000,000 bytes in 0.2 s give 40 for
  // both.
  Result<SpeedResult> finish() const {
    if (total_ == 0) return fail(keys::kProbeInvalidTransfer);
    double d = seconds_since(attempt_start_);
    double mbps = megabits_per_second(total_, d);
    return SpeedResult{mbps, std::max(peak_, mbps), total_, millis_since(attempt_start_)};
  }

 private:
  const ProbeSession& session_;
  const ProgressSink& progress_;
  Clock::time_point attempt_start_;
  Clock::time_point last_report_;
  std::uint64_t total_ = 0;
  std::uint64_t stretch_ = 0;
  double peak_ = 0;
  bool stopped_ = false;
};

http::Request speed_request(const ProbeNode& node, const Endpoints& endpoints, const std::string& url) {
  http::Request request;
  request.url = url;
  request.proxy = node.proxy_url();
  request.ca_file = endpoints.ca_file;
  request.connect_timeout = kSpeedConnectTimeout;
  // Asks for an uncompressed body, so the bytes counted match what the node carried.
  request.headers = {{"accept-encoding", "identity"}};
  return request;
}

// One download endpoint: the measured result, or the error kept for it
// (and whether trying the next endpoint makes sense).
struct Attempt {
  // Empty means the next endpoint may be tried, with `error` kept in case none is left. A value,
  // be it a result or a failure, ends the test.
  std::optional<Result<SpeedResult>> final;
  std::string error;
};

Attempt try_download(http::Client& client, const ProbeNode& node, const Endpoints& endpoints, const std::string& url,
                     const ProgressSink& progress) {
  const auto attempt_start = Clock::now();
  DownloadMeter meter(*node.session, progress, attempt_start);
  long refused_status = 0;
  bool accepted = false;
  http::Request request = speed_request(node, endpoints, url);
  request.headers.emplace_back("cache-control", "no-cache");
  request.user_agent = std::string(kSpeedUserAgent);
  request.max_redirects = 3;
  request.head_timeout = kSpeedTimeout;
  request.idle_timeout = kSpeedTimeout;
  // Head, ten seconds of reading and one last slow read.
  request.timeout = kSpeedTimeout + kTransferTime + kSpeedTimeout;
  request.read_piece = kDownloadPiece;
  request.head_check = [&](long status, const http::Headers& headers) {
    accepted = is_success(status) && check_download_content_type(status, headers);
    if (!accepted) refused_status = status;
    return accepted;
  };
  request.body_sink = [&meter](std::string_view piece) { return meter.take(piece); };

  auto answer = client.perform(request);
  // Checked before the answer, because an aborted request would otherwise pass for an endpoint's
  // failure and send the test on to the next one.
  if (meter.stopped() || node.session->stopped()) return {fail("native.probeStopped"), {}};
  if (!answer) {
    // Once the head was accepted, a failure is final and no other endpoint is tried.
    if (accepted) return {fail(answer.error().text), {}};
    return {std::nullopt, classify_probe_error(answer.error())};
  }
  if (!accepted) {
    // A 200 carrying text/html counts as an invalid transfer; a 503 is reported by its status.
    return {std::nullopt, is_success(refused_status) ? keys::kProbeInvalidTransfer : probe_status_error(refused_status)};
  }
  return {meter.finish(), {}};
}

// What one test holds while it runs: its node, a speed slot and its own
// client, which the session's end aborts.
struct SpeedRun {
  // The look-up comes first, so an unknown session or tag takes no slot. The object lives on the
  // heap because the stop callback captures `this` and must not see it move.
  static Result<std::unique_ptr<SpeedRun>> start(ProbeRegistry& probes, std::string_view session,
                                                 std::string_view tag) {
    ASSIGN_OR_RETURN(ProbeNode node, probes.lookup(session, tag));
    ASSIGN_OR_RETURN(ProbeSlot slot, probes.take_speed_slot());
    return std::unique_ptr<SpeedRun>(new SpeedRun(std::move(node), std::move(slot)));
  }

  ProbeNode node;
  ProbeSlot slot;
  http::Client client;
  // Must stay the last member: it is built after the client it aborts, even if the stop was
  // already requested, and destroyed before it, waiting for a callback running on another thread.
  std::stop_callback<std::function<void()>> abort_on_end;

 private:
  SpeedRun(ProbeNode n, ProbeSlot s)
      : node(std::move(n)), slot(std::move(s)),
        abort_on_end(node.session->stop_token(), std::function<void()>([this] { client.abort(); })) {}
};

}  // namespace

Json SpeedResult::to_json() const {
  return {{"mbps", mbps}, {"peakMbps", peak_mbps}, {"bytes", bytes}, {"millis", millis}};
}

double megabits_per_second(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) * 8.0 / 1'000'000.0 / std::max(seconds, 0.001);
}

// Decides from the head whether the body can serve as test data. Names are matched in lower case
// and the first content-type counts; a missing one is accepted. "Text/HTML; charset=utf-8" is
// refused, since the search ignores case and parameters.
bool check_download_content_type(long status, const http::Headers& headers) {
  if (status == 204) return false;
  std::optional<std::string> type;
  for (const auto& [name, value] : headers) {
    if (name == "content-length" && value == "0") return false;
    if (name == "content-type" && !type) type = value;
  }
  if (!type) return true;
  // A type with bytes outside printable ASCII and tab is treated like a missing one, so the
  // refusal list is not consulted.
  for (unsigned char c : *type) {
    if ((c < 32 || c > 126) && c != '\t') return true;
  }
  std::string lower = lower_ascii(*type);
  for (std::string_view refused : {"text/html", "application/json", "text/plain"}) {
    if (lower.find(refused) != std::string::npos) return false;
  }
  return true;
}

// Accepts decimal digits after at most one plus sign: "+42" gives 42, while "", "+" and " 42" give
// nothing.
std::optional<std::uint64_t> parse_upload_confirmation(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently into a wrong but
    // plausible count.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// Aims for a block that takes about two seconds at the last rate: 1,000,000 bytes in 0.5 s suggest
// 4,000,000, before the limits apply.
std::uint64_t next_upload_block(std::uint64_t size, double seconds) {
  double next = std::floor(2.0 * static_cast<double>(size) / std::max(seconds, 0.001));
  // The negated comparison also catches NaN. Both limits are checked as doubles, because
  // converting an out-of-range double to an integer is undefined.
  if (!(next >= static_cast<double>(kFirstUploadBlock))) return kFirstUploadBlock;
  if (next >= static_cast<double>(kLargestUploadBlock)) return kLargestUploadBlock;
  return static_cast<std::uint64_t>(next);
}

Result<SpeedResult> speed_test_download(ProbeRegistry& probes, const Endpoints& endpoints, std::string_view session,
                                        std::string_view tag, const ProgressSink& progress) {
  ASSIGN_OR_RETURN(std::unique_ptr<SpeedRun> run, SpeedRun::start(probes, session, tag));
  const ProbeNode& node = run->node;
  http::Client& client = run->client;
  // Returned only when the endpoint list is empty; otherwise the last endpoint's error replaces
  // it.
  std::string error = "native.probeTimedOut";
  for (const std::string& url : endpoints.speed_download_urls) {
    if (node.session->stopped()) return fail("native.probeStopped");
    Attempt attempt = try_download(client, node, endpoints, url, progress);
    if (attempt.final) return std::move(*attempt.final);
    error = std::move(attempt.error);
  }
  return fail(error);
}

Result<SpeedResult> speed_test_upload(ProbeRegistry& probes, const Endpoints& endpoints, std::string_view session,
                                      std::string_view tag, const ProgressSink& progress) {
  ASSIGN_OR_RETURN(std::unique_ptr<SpeedRun> run, SpeedRun::start(probes, session, tag));
  const ProbeNode& node = run->node;
  http::Client& client = run->client;
  const auto test_start = Clock::now();
  std::uint64_t block = kFirstUploadBlock;
  std::uint64_t total = 0;
  double peak = 0;
  for (;;) {
    auto elapsed = Clock::now() - test_start;
    if (elapsed >= kTransferTime || total >= kSpeedByteCeiling) break;
    if (node.session->stopped()) return fail("native.probeStopped");
    // Trims the last block so the total cannot pass the ceiling; the check above ensures at least
    // one byte remains.
    const std::uint64_t size = std::min(block, kSpeedByteCeiling - total);
    http::Request request = speed_request(node, endpoints, endpoints.speed_upload_url);
    request.method = "POST";
    request.headers.insert(request.headers.begin(), {"content-type", "application/octet-stream"});
    // The time left plus two seconds of grace: a block started 4 s before the end gets 6 s.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(std::chrono::steady_clock::duration(kTransferTime) - elapsed, std::chrono::steady_clock::duration(0)) +
        std::chrono::seconds(2));
    request.body_size = size;
    std::uint64_t produced = 0;
    // Returns 0 once `size` bytes are out. The count belongs to this block and is captured by
    // reference, so it must live until perform returns.
    request.body_source = [&produced, size](std::span<char> buffer) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - produced));
      std::memset(buffer.data(), 0, n);
      produced += n;
      return n;
    };
    request.body_sink = [](std::string_view) { return true; };  // read to the end, keep nothing
    const auto request_start = Clock::now();
    auto answer = client.perform(request);
    if (node.session->stopped()) return fail("native.probeStopped");
    if (!answer) {
      // A block that runs past the test's end has done its job: the test
      // reports what was confirmed instead of calling a working node timed
      // out.
      if (answer.error().timed_out && total > 0) break;
      if (answer.error().kind == http::FailureKind::kBodyRead) return fail(answer.error().text);
      return fail(classify_probe_error(answer.error()));
    }
    if (!is_success(answer->status)) return fail(probe_status_error(answer->status));
    // A success status alone proves nothing about the amount received. A missing, malformed or
    // different count fails the whole test, even after confirmed blocks.
    std::optional<std::string> confirmation = answer->header("cf-meta-upload-bytes");
    std::optional<std::uint64_t> confirmed = confirmation ? parse_upload_confirmation(*confirmation) : std::nullopt;
    if (!confirmed || *confirmed != size) return fail(keys::kProbeInvalidTransfer);
    double t = std::max(seconds_since(request_start), 0.001);
    double rate = megabits_per_second(size, t);
    total += size;
    if (progress) progress({{"mbps", rate}, {"bytes", total}});
    block = next_upload_block(size, t);
    peak = std::max(peak, rate);
  }
  if (total == 0) return fail(keys::kProbeInvalidTransfer);
  // Includes the time of a last block that timed out, though its bytes are not in the total, so
  // the average can fall well below the peak.
  double d = seconds_since(test_start);
  return SpeedResult{megabits_per_second(total, d), peak, total, millis_since(test_start)};
}

}  // namespace qm::probing
