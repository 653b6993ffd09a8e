#include "net/async_http_client.h"

#include <poll.h>

#include <algorithm>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "net/curl_transfer.h"
#include "net/url_check.h"

namespace qm::http {

namespace asio = boost::asio;
using namespace transfer;

namespace {

// One socket curl asked us to watch. The descriptor is curl's: it is
// released, never closed, when curl lets go of the socket.
struct Watch {
  explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
};

// A request in flight: the coroutine waits on `done` until curl reports the
// transfer finished (or the client is aborted, `finished` then unset).
struct Transfer {
  explicit Transfer(const asio::any_io_executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  bool finished = false;
  CURLcode code = CURLE_OK;
};

}  // namespace

// The multi handle and what it watches; every member is touched on the
// client's executor only, except `aborted`.
struct AsyncClient::Driver : std::enable_shared_from_this<Driver> {
  explicit Driver(asio::any_io_executor executor_in) : executor(std::move(executor_in)), timer(executor) {
    curl_ready();
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Driver() { close(); }

  // Lets go of every socket and the multi handle; later callbacks do
  // nothing. Handlers still queued keep the driver alive and find it closed.
  void close() {
    if (closed) return;
    closed = true;
    timer.cancel();
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [socket, watch] : watches) release(*watch);
    watches.clear();
  }

  static void release(Watch& watch) {
    watch.wanted = 0;
    // Cancels the waits; the socket stays curl's.
    if (watch.descriptor.is_open()) (void)watch.descriptor.release();
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<Driver*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->watches.find(socket); it != self->watches.end()) {
        release(*it->second);
        self->watches.erase(it);
      }
      return 0;
    }
    if (self->closed) return 0;
    std::shared_ptr<Watch>& watch = self->watches[socket];
    if (!watch) {
      watch = std::make_shared<Watch>(self->executor);
      boost::system::error_code ec;
      watch->descriptor.assign(socket, ec);
      if (ec) {
        self->watches.erase(socket);
        return -1;  // curl fails the transfer
      }
    }
    watch->wanted = what;
    self->arm(socket, watch);
    return 0;
  }

  static int on_timer(CURLM*, long millis, void* user) {
    auto* self = static_cast<Driver*>(user);
    if (self->closed) return 0;
    if (millis < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(millis));
    // curl may not be re-entered from its own callback: the action runs as
    // a handler of its own even for a zero wait.
    self->timer.async_wait([self = self->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Waits for each direction curl wants and is not yet waited for.
  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    arm_one(socket, watch, CURL_POLL_IN);
    arm_one(socket, watch, CURL_POLL_OUT);
  }

  void arm_one(curl_socket_t socket, const std::shared_ptr<Watch>& watch, int direction) {
    bool& waiting = direction == CURL_POLL_IN ? watch->reading : watch->writing;
    if (!(watch->wanted & direction) || waiting || !watch->descriptor.is_open()) return;
    waiting = true;
    auto ready = [self = shared_from_this(), socket, watch, direction](boost::system::error_code ec) {
      (direction == CURL_POLL_IN ? watch->reading : watch->writing) = false;
      if (ec || self->closed || !watch->descriptor.is_open() || !(watch->wanted & direction)) return;
      self->act(socket, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      self->arm(socket, watch);
    };
    // The context watches sockets edge-triggered, and curl may leave bytes
    // unread after an action: a socket that is ready already is acted on
    // now rather than waited for, since no new edge may ever come.
    pollfd probe{socket, static_cast<short>(direction == CURL_POLL_IN ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
      asio::post(executor, [ready] { ready({}); });
      return;
    }
    watch->descriptor.async_wait(direction == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                           : asio::posix::descriptor_base::wait_write,
                                 std::move(ready));
  }

  void act(curl_socket_t socket, int mask) {
    if (closed) return;
    int running = 0;
    curl_multi_socket_action(multi, socket, mask, &running);
    collect();
  }

  // Hands every finished transfer its result.
  void collect() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(message->easy_handle);
      if (it == transfers.end()) continue;
      it->second->finished = true;
      it->second->code = message->data.result;
      it->second->done.cancel();
    }
  }

  void wake_all() {
    for (auto& [easy, transfer] : transfers) transfer->done.cancel();
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;  // curl's own time-outs
  CURLM* multi = nullptr;
  bool closed = false;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::map<CURL*, Transfer*> transfers;
  std::atomic<bool> aborted{false};
};

AsyncClient::AsyncClient(asio::any_io_executor executor) : driver_(std::make_shared<Driver>(std::move(executor))) {}

AsyncClient::~AsyncClient() { driver_->close(); }

void AsyncClient::abort() {
  driver_->aborted.store(true);
  asio::post(driver_->executor, [driver = driver_] { driver->wake_all(); });
}

bool AsyncClient::aborted() const { return driver_->aborted.load(); }

namespace {

// Everything one request of an AsyncClient needs while it runs, on the heap
// so that libcurl's pointers into it never move and no coroutine frame
// holds strings of its own.
struct AsyncRequest {
  Request request;
  std::string url;
  CurlHandle curl{nullptr, curl_easy_cleanup};
  HeaderList headers{nullptr, curl_slist_free_all};
  Hop hop;
  char error[CURL_ERROR_SIZE] = "";
  std::optional<Failure> refused;
};

// The request set up, or `refused` set when it cannot be sent.
std::unique_ptr<AsyncRequest> prepare(Request request, bool aborted, bool have_multi) {
  auto prepared = std::make_unique<AsyncRequest>();
  auto refuse = [&prepared](std::unexpected<Failure> f) {
    prepared->refused = std::move(f).error();
    return std::move(prepared);
  };
  X509_STORE* store = shared_store(request.ca_file);
  if (!store) {
    return refuse(std::unexpected(Failure{FailureKind::kBuild, "cannot load the trusted CA certificates",
                                          "cannot load the trusted CA certificates"}));
  }
  Result<ParsedUrl> url = parse_absolute_url(request.url);
  if (!url) return refuse(failure(FailureKind::kBuild, "invalid URL", request.url));
  if (aborted) {
    auto f = failure(FailureKind::kTransport, "request aborted", url->href);
    f.error().aborted = true;
    return refuse(std::move(f));
  }
  prepared->request = std::move(request);
  prepared->url = url->href;
  prepared->curl.reset(curl_easy_init());
  if (!prepared->curl || !have_multi) {
    return refuse(std::unexpected(Failure{FailureKind::kBuild, "curl_easy_init failed", "curl_easy_init failed"}));
  }
  prepared->headers = build_headers(prepared->request);
  prepared->hop.request = &prepared->request;
  configure(prepared->curl.get(), prepared->request, prepared->url, prepared->hop, prepared->headers.get(), store,
            prepared->request.timeout, prepared->error);
  return prepared;
}

Outcome conclude(AsyncRequest& prepared, bool finished, CURLcode code) {
  if (!finished) {
    Hop& hop = prepared.hop;
    auto f = failure(hop.head_done ? FailureKind::kBodyRead : FailureKind::kTransport, "request aborted",
                     prepared.url, hop.status);
    f.error().aborted = true;
    return f;
  }
  auto done = finish_hop(prepared.curl.get(), prepared.hop, prepared.url, code, prepared.error);
  if (!done) return std::unexpected(std::move(done).error());
  return std::move(done->response);
}

}  // namespace

namespace {

// When the request's head or idle time-out falls due next, from what has
// arrived so far (never, without either).
Clock::time_point next_time_out(const AsyncRequest& held, Clock::time_point start) {
  const Request& request = held.request;
  if (!held.hop.head_done) {
    return request.head_timeout.count() > 0 ? start + request.head_timeout : Clock::time_point::max();
  }
  return request.idle_timeout.count() > 0 ? held.hop.last_byte + request.idle_timeout : Clock::time_point::max();
}

// When to look again: at the next time-out, or, while the head is still
// awaited by a request with an idle time-out, a step later at most, since
// the head's end starts that time-out and nothing wakes the wait for it.
Clock::time_point next_look(const AsyncRequest& held, Clock::time_point start) {
  Clock::time_point due = next_time_out(held, start);
  if (held.hop.head_done || held.request.idle_timeout.count() <= 0) return due;
  return std::min(due, Clock::now() + std::min(held.request.idle_timeout, kPollStep));
}

}  // namespace

asio::awaitable<Outcome> AsyncClient::perform(Request request) {
  std::shared_ptr<Driver> driver = driver_;
  std::unique_ptr<AsyncRequest> held = prepare(std::move(request), driver->aborted.load(), driver->multi != nullptr);
  if (held->refused) co_return std::unexpected(std::move(*held->refused));
  CURL* easy = held->curl.get();
  auto transfer = std::make_unique<Transfer>(driver->executor);
  driver->transfers.emplace(easy, transfer.get());
  const Clock::time_point start = Clock::now();
  curl_multi_add_handle(driver->multi, easy);
  std::optional<DriveOutcome> late;
  // Woken by collect (finished), by abort, by the caller's cancellation, or
  // when a head or idle time-out may have come: bytes that arrived since
  // the wait began push that one back, and the wait goes on.
  for (;;) {
    transfer->done.expires_at(next_look(*held, start));
    auto [ec] = co_await transfer->done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (transfer->finished || ec || driver->aborted.load()) break;
    if (Clock::now() < next_time_out(*held, start)) continue;
    late = held->hop.head_done ? DriveOutcome::kIdleTimeout : DriveOutcome::kHeadTimeout;
    break;
  }
  driver->transfers.erase(easy);
  if (driver->multi) curl_multi_remove_handle(driver->multi, easy);
  if (late == DriveOutcome::kHeadTimeout) co_return timed_out(FailureKind::kTransport, "no answer in time", held->url);
  if (late == DriveOutcome::kIdleTimeout) {
    co_return timed_out(FailureKind::kBodyRead, "the body stalled", held->url, held->hop.status);
  }
  co_return conclude(*held, transfer->finished, transfer->code);
}

}  // namespace qm::http
