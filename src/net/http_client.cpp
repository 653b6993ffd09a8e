/*
 * Runs libcurl transfers on the calling thread, either one hop after another with redirects
 * resolved in a loop, or several side by side until an answer is accepted. For a single request,
 * Client::perform checks the certificate store and the URL, then send_hop configures an easy
 * handle, drive pumps it and finish_hop turns the result into a response or a failure. Those hops
 * share the client's multi handle and its abort flag. race has a multi handle of its own and finds
 * a finished transfer's slot through an index stored on the easy handle.
 */
#include "net/http_client.h"

#include <algorithm>
#include <memory>
#include <stop_token>

#include <curl/curl.h>

#include "net/curl_transfer.h"
#include "net/url_check.h"

namespace qm::http {

using namespace transfer;

// The multi handle of a client: its connection cache outlives each request,
// which is what lets the next request reuse a connection.
struct Client::Multi {
  // curl_ready comes before the first libcurl handle is made. The handle can stay null; abort and
  // send_hop test for that.
  Multi() {
    curl_ready();
    handle = curl_multi_init();
  }
  CURLM* handle = nullptr;
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

namespace {

// Runs one easy handle on `multi` to its end, waking for aborts and the
// caller's own deadlines.
DriveOutcome drive(CURLM* multi, CURL* easy, const Request& request, Hop& hop, const std::atomic<bool>& aborted,
              CURLcode& code) {
  // Taken anew in each call, so the head time-out is measured per hop.
  const auto start = Clock::now();
  curl_multi_add_handle(multi, easy);
  DriveOutcome outcome = DriveOutcome::kDone;
  code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode m = curl_multi_perform(multi, &running);
    // The outcome stays kDone here, so the error code reaches finish_hop like that of a transfer
    // which ended by itself.
    if (m != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    bool finished = false;
    int queued = 0;
    // The queue is read before the abort flag and the time-outs are tested, so a transfer that has
    // just finished keeps its result even if a limit passed in the same round.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        code = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    auto now = Clock::now();
    if (aborted.load()) {
      outcome = DriveOutcome::kAborted;
      break;
    }
    // Head and idle time-outs never apply together: head_done switches from the first, counted
    // from the start, to the second, counted from the last byte received.
    if (!hop.head_done && request.head_timeout.count() > 0 && now - start >= request.head_timeout) {
      outcome = DriveOutcome::kHeadTimeout;
      break;
    }
    if (hop.head_done && request.idle_timeout.count() > 0 && now - hop.last_byte >= request.idle_timeout) {
      outcome = DriveOutcome::kIdleTimeout;
      break;
    }
    // Returns early on socket activity or a wakeup; otherwise the step bounds how late a passed
    // time-out is noticed.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
  }
  // All exits from the loop come through here, because an easy handle must leave the multi handle
  // before send_hop cleans it up.
  curl_multi_remove_handle(multi, easy);
  return outcome;
}

}  // namespace

Client::Client() : multi_(std::make_unique<Multi>()) {}

// Defined here because Multi is incomplete in the header and unique_ptr needs the full type to
// delete it.
Client::~Client() = default;

void Client::abort() {
  // The flag is set before the wakeup, so the loop in drive finds it when the poll returns. It is
  // not cleared again.
  aborted_.store(true);
  if (multi_->handle) curl_multi_wakeup(multi_->handle);
}

namespace {

// One request without following anything.
std::expected<Hop, Failure> send_hop(CURLM* multi, const std::atomic<bool>& aborted, const Request& request,
                                     const std::string& url, X509_STORE* store, std::chrono::milliseconds remaining,
                                     bool may_follow) {
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl || !multi) return std::unexpected(Failure{FailureKind::kBuild, "curl_easy_init failed", "curl_easy_init failed"});
  HeaderList headers = build_headers(request);
  Hop hop;
  hop.request = &request;
  hop.may_follow = may_follow;
  char error[CURL_ERROR_SIZE] = "";
  configure(curl.get(), request, url, hop, headers.get(), store, remaining, error);
  CURLcode code = CURLE_OK;
  DriveOutcome outcome = drive(multi, curl.get(), request, hop, aborted, code);
  // An abort may come before or after the head, so its failure kind depends on how far the hop
  // got.
  const FailureKind late = hop.head_done ? FailureKind::kBodyRead : FailureKind::kTransport;
  switch (outcome) {
    case DriveOutcome::kAborted: {
      auto f = failure(late, "request aborted", url, hop.status);
      f.error().aborted = true;
      return f;
    }
    case DriveOutcome::kHeadTimeout: return timed_out(FailureKind::kTransport, "no answer in time", url);
    case DriveOutcome::kIdleTimeout: return timed_out(FailureKind::kBodyRead, "the body stalled", url, hop.status);
    case DriveOutcome::kDone: break;
  }
  return finish_hop(curl.get(), hop, url, code, error);
}

// One request of a race: the handle and everything its callbacks point at,
// so it never moves once configured.
struct RaceTransfer {
  CurlHandle curl{nullptr, curl_easy_cleanup};
  HeaderList headers{nullptr, curl_slist_free_all};
  Hop hop;
  std::string url;
  char error[CURL_ERROR_SIZE] = "";
};

// The handles of one race, taken out of the multi handle before either goes.
struct RaceHandles {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{curl_multi_init(), curl_multi_cleanup};
  std::vector<std::unique_ptr<RaceTransfer>> transfers;
  // This body runs before the members are destroyed, while both kinds of handle still exist. A
  // slot is null when its request could not be set up.
  ~RaceHandles() {
    for (const auto& t : transfers) {
      if (t && t->curl && multi) curl_multi_remove_handle(multi.get(), t->curl.get());
    }
  }
};

}  // namespace

Outcome Client::perform(const Request& request) {
  X509_STORE* store = shared_store(request.ca_file);
  if (!store) {
    return std::unexpected(Failure{FailureKind::kBuild, "cannot load the trusted CA certificates",
                                   "cannot load the trusted CA certificates"});
  }
  Result<ParsedUrl> current = parse_absolute_url(request.url);
  if (!current) return failure(FailureKind::kBuild, "invalid URL", request.url);
  // Set once, after the certificates are loaded, and shared by all hops: with 15,000 ms and a
  // first hop of 4,000 ms, the next hop gets about 11,000.
  const auto deadline = Clock::now() + request.timeout;
  std::vector<std::string> requested;
  while (true) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return timed_out(FailureKind::kTransport, "request timed out", current->href);
    requested.push_back(current->href);
    if (aborted_.load()) {
      auto f = failure(FailureKind::kTransport, "request aborted", current->href);
      f.error().aborted = true;
      return f;
    }
    auto hop = send_hop(multi_->handle, aborted_, request, current->href, store, remaining, request.max_redirects > 0);
    if (!hop) return std::unexpected(std::move(hop).error());
    std::optional<std::string> location = hop->response.header("location");
    // A redirect status without a Location header is returned as the answer, not treated as a
    // failure.
    if (request.max_redirects <= 0 || !is_redirect(hop->response.status) || !location) {
      return std::move(hop->response);
    }
    // Resolved against the hop that answered, not the first URL, so a relative Location works
    // after a change of host.
    Result<ParsedUrl> target = resolve_url(*current, *location);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return failure(FailureKind::kTransport, "invalid redirect location", current->href);
    }
    // requested includes the starting URL. With max_redirects 2 it holds 3 entries when a third
    // redirect arrives, and 3 > 2 fails; two were followed. The hook is not asked about a hop over
    // the limit.
    if (static_cast<int>(requested.size()) > request.max_redirects) {
      return failure(FailureKind::kTransport, "too many redirects", current->href);
    }
    if (request.redirect_hook) {
      if (auto refusal = request.redirect_hook(RedirectAttempt{target->href, requested})) {
        return failure(FailureKind::kTransport, *refusal, target->href);
      }
    }
    current = std::move(target);
  }
}

void load_trust(const std::string& ca_file) {
  curl_ready();
  (void)shared_store(ca_file);
}

Outcome perform(const Request& request) {
  Client client;
  return client.perform(request);
}

RaceResult race(const std::vector<Request>& requests, const std::function<bool(const Response&)>& wins,
                std::stop_token stop) {
  curl_ready();
  RaceResult result;
  result.outcomes.resize(requests.size());
  // Declared before the stop callback, which is therefore unregistered before the multi handle it
  // wakes is destroyed.
  RaceHandles race;
  race.transfers.resize(requests.size());
  std::chrono::milliseconds longest{0};
  // Time-outs of 3,000 and 8,000 ms give the race 8,000, while each transfer is still configured
  // with its own.
  for (const Request& request : requests) longest = std::max(longest, request.timeout);
  const auto deadline = Clock::now() + longest;

  std::size_t running = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    X509_STORE* store = shared_store(request.ca_file);
    Result<ParsedUrl> url = parse_absolute_url(request.url);
    // A request that cannot be set up records its failure and leaves the others running.
    if (!store || !url) {
      result.outcomes[i] = store ? failure(FailureKind::kBuild, "invalid URL", request.url)
                                 : std::unexpected(Failure{FailureKind::kBuild, "cannot load the trusted CA certificates",
                                                           "cannot load the trusted CA certificates"});
      continue;
    }
    auto t = std::make_unique<RaceTransfer>();
    t->curl.reset(curl_easy_init());
    if (!race.multi || !t->curl) {
      result.outcomes[i] = std::unexpected(Failure{FailureKind::kBuild, "curl handles could not be made",
                                                   "curl handles could not be made"});
      continue;
    }
    t->headers = build_headers(request);
    t->hop.request = &request;
    t->hop.may_follow = false;
    t->url = url->href;
    configure(t->curl.get(), request, t->url, t->hop, t->headers.get(), store, request.timeout, t->error);
    // One answer each; a connection kept for reuse would outlive the race.
    curl_easy_setopt(t->curl.get(), CURLOPT_FORBID_REUSE, 1L);
    // The index travels as a pointer value and is never dereferenced; the completion loop casts it
    // back.
    curl_easy_setopt(t->curl.get(), CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    curl_multi_add_handle(race.multi.get(), t->curl.get());
    // Only the owning pointer moves, so the addresses given to libcurl stay valid.
    race.transfers[i] = std::move(t);
    ++running;
  }
  if (running == 0) return result;

  // A stop wakes the wait below at once instead of at its next time-out.
  std::stop_callback wake(stop, [multi = race.multi.get()] { curl_multi_wakeup(multi); });
  while (running > 0) {
    // Tested before the deadline, so a stop is what gets reported when both have happened.
    if (stop.stop_requested()) {
      result.stopped = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int still_running = 0;
    curl_multi_perform(race.multi.get(), &still_running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(race.multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* tag = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &tag);
      auto i = reinterpret_cast<std::size_t>(tag);
      RaceTransfer& t = *race.transfers[i];
      auto hop = finish_hop(t.curl.get(), t.hop, t.url, message->data.result, t.error);
      --running;
      if (!hop) {
        result.outcomes[i] = std::unexpected(std::move(hop).error());
        continue;
      }
      result.outcomes[i] = std::move(hop->response);
      // The two stars unwrap the optional and then the expected. Failures never reach wins, and
      // with an empty wins the race waits for the rest. On acceptance, completions still queued
      // stay unread and their outcomes empty.
      if (wins && wins(**result.outcomes[i])) {
        result.winner = i;
        return result;
      }
    }
    if (running == 0) break;
    // Waits no longer than the time left: 250 ms left waits 250, 8,000 left waits 1,000.
    int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1000));
    curl_multi_poll(race.multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  return result;
}

}  // namespace qm::http
