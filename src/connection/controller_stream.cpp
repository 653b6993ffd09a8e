// The controller's streaming GET. It runs on libcurl's multi interface so
// that a stop request from another thread wakes the wait at once
// (curl_multi_wakeup) instead of after the next progress tick, and so that
// the idle time-out counts from the last arrival rather than the start.

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "connection/controller.h"
#include "connection/recovery.h"

namespace qm {

namespace {

constexpr std::chrono::milliseconds kLongestPollWait{1000};

struct StreamTransfer {
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  MonotonicTime last_arrival;
  bool rejected = false;
  bool reader_stopped = false;
};

bool rejected_status(long status) { return status >= 400 && status <= 599; }

std::size_t on_stream_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<StreamTransfer*>(user)->last_arrival = MonotonicClock::now();
  return size * count;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<StreamTransfer*>(user);
  transfer->last_arrival = MonotonicClock::now();
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (rejected_status(status)) {
    transfer->rejected = true;
    return 0;
  }
  if (!(*transfer->on_piece)(std::string_view(data, size * count))) {
    transfer->reader_stopped = true;
    return 0;
  }
  return size * count;
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Detaches the easy handle before either is cleaned up.
struct Attached {
  CURLM* multi;
  CURL* easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

}  // namespace

Result<ControllerClient::StreamResult> ControllerClient::stream(const ControllerAccess& access, std::string_view path,
                                                                const StreamOptions& options, std::stop_token stop,
                                                                const std::function<bool(std::string_view)>& on_piece) const {
  EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
  MultiPtr multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return fail("transport", "curl handles could not be made");
  std::string url = fmt::format("http://127.0.0.1:{}{}", access.port, path);
  std::string authorization = "Authorization: Bearer " + access.secret;
  ListPtr headers(curl_slist_append(nullptr, authorization.c_str()), curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};
  StreamTransfer transfer;
  transfer.curl = easy.get();
  transfer.on_piece = &on_piece;
  transfer.last_arrival = MonotonicClock::now();

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("transport", "curl_multi_add_handle failed");
  Attached attached{multi.get(), h};
  // Declared after the handles: it is gone before they are cleaned up.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  auto status_now = [h] {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
  };
  int running = 1;
  while (true) {
    if (stop.stop_requested()) return StreamResult{status_now(), StreamEnd::kStopped};
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return fail("transport", curl_multi_strerror(mc));
    }
    if (running == 0) break;
    auto idle_left = transfer.last_arrival + options.idle_timeout - MonotonicClock::now();
    if (idle_left <= MonotonicClock::duration::zero()) {
      long status = status_now();
      if (status == 0) return fail("transport", fmt::format("no answer within {} ms", options.idle_timeout.count()));
      return StreamResult{status, StreamEnd::kIdle};
    }
    auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(idle_left), kLongestPollWait);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  long status = status_now();
  if (transfer.rejected || (code == CURLE_OK && rejected_status(status))) return StreamResult{status, StreamEnd::kRejected};
  if (transfer.reader_stopped) return StreamResult{status, StreamEnd::kReader};
  if (code == CURLE_OK) return StreamResult{status, StreamEnd::kFinished};
  if (status == 0) return fail("transport", error_text[0] ? error_text : curl_easy_strerror(code));
  return StreamResult{status, StreamEnd::kBroken};
}

}  // namespace qm
