#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/json.h"
#include "hosted_core.h"
#include "install_state.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "service_state.h"
#include "tun_protocol/digest.h"
#include "tun_protocol/frame.h"
#include "watched_files.h"
#include "platform/fd_write.h"

namespace qm::standin {

namespace {

using namespace std::chrono_literals;

constexpr auto kReplayWindow = std::chrono::seconds(60);
constexpr int kIoTimeoutMs = 10'000;

// The service's log file: the first line says what this program is. Each
// line goes out in one append: appends of one write land whole, so the
// workers need no lock, and a request's line is in the file before its
// reply leaves (tests read the log as soon as they have the reply).
class ServiceLog {
 public:
  explicit ServiceLog(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {}
  void line(std::string_view text) {
    if (!fd_.valid()) return;
    std::string out;
    out.reserve(text.size() + 1);
    out.append(text);
    out.push_back('\n');
    (void)platform::write_all(fd_.get(), out);
  }

 private:
  platform::UniqueFd fd_;
};

// Ids seen within the replay window. Pruned from the oldest end, so a
// request costs the same however many came before it.
class ReplayGuard {
 public:
  bool accept(const std::string& id, std::uint64_t time, std::chrono::system_clock::time_point now) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto skew = static_cast<long long>(time) - static_cast<long long>(seconds);
    if (skew > kReplayWindow.count() || skew < -kReplayWindow.count()) return false;
    std::lock_guard lock(mutex_);
    while (!order_.empty() && order_.front().first + 2 * kReplayWindow.count() < seconds) {
      seen_.erase(order_.front().second);
      order_.pop_front();
    }
    if (!seen_.insert(id).second) return false;
    order_.emplace_back(seconds, id);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<long long, std::string>> order_;  // oldest first
};

// A reply's nonce, from this thread's store of random bytes: one read of
// the system's random source per few hundred replies instead of one each.
// Only the worker that owns the store draws from it.
std::string next_nonce() {
  constexpr std::size_t kNoncesPerRefill = 256;
  thread_local std::string store;
  thread_local std::size_t used = 0;
  if (used + kTunNonceBytes > store.size()) {
    store = platform::random_bytes(kTunNonceBytes * kNoncesPerRefill);
    used = 0;
  }
  std::string nonce = store.substr(used, kTunNonceBytes);
  used += kTunNonceBytes;
  return nonce;
}

std::filesystem::path behaviour_folder() {
  const char* file = std::getenv(kBehaviourVariable);
  return file && *file ? std::filesystem::path(file).parent_path() : std::filesystem::path("/");
}

struct Shared {
  explicit Shared(const Behaviour& b) : watch({b.state_dir, behaviour_folder()}) {}
  std::unique_ptr<ServiceState> state;
  ReplayGuard replays;
  // The key and behaviour files, both behind one look at the watch.
  std::mutex files_mutex;
  FolderWatch watch;
  CachedFile<TunKey> key;
  CachedFile<Behaviour> behaviour;
  std::optional<std::string> core_digest;
  std::optional<std::string> helper_digest;
  std::unique_ptr<ServiceLog> log;
};

// The files as one request sees them: the installed key (or why there is
// none) and the behaviour in force (nothing when the file cannot be read
// now).
struct Consulted {
  Result<std::shared_ptr<const TunKey>> key;
  std::shared_ptr<const Behaviour> behaviour;
};

Consulted consult_files(Shared& shared, const Behaviour& started_with) {
  std::lock_guard lock(shared.files_mutex);
  bool stale = shared.watch.changed();
  Consulted now{shared.key.get(stale,
                               [&]() -> Result<TunKey> {
                                 ASSIGN_OR_RETURN(std::string text, platform::read_regular_file_or_fail(
                                                                        key_file(started_with), 4096));
                                 return parse_tun_credentials(text);
                               }),
                nullptr};
  Result<std::shared_ptr<const Behaviour>> behaviour = shared.behaviour.get(stale, []() -> Result<Behaviour> {
    ASSIGN_OR_RETURN(std::optional<std::string> text, read_behaviour_file());
    return parse_behaviour(text);
  });
  if (behaviour) now.behaviour = *behaviour;
  return now;
}

// Which worker waits in accept: one at a time, so that requests coming one
// after another are all served by the same thread, whose wake-ups the
// scheduler has learnt (with every worker waiting in accept, the kernel
// wakes them in turn, each from a cold start, and an exchange costs more
// and varies far more). A worker hands the listener on before anything
// that may wait (a slow client, a fault that holds the connection,
// starting or stopping the core), so one slow connection never holds up
// the others; the usual request hands nothing on and wakes nobody.
class AcceptTurn {
 public:
  // Waits until the listener is free for this worker; false once the
  // service stops.
  bool take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!free_.wait(lock, stop, [&] { return !held_; }) || stop.stop_requested()) return false;
    held_ = true;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any free_;
  bool held_ = false;
};

// One worker's hold on the turn while it serves connections.
class TurnHold {
 public:
  explicit TurnHold(AcceptTurn& turn) : turn_(turn) {}
  ~TurnHold() { hand_on(); }
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;
  // Lets another worker take connections (once): called before a wait.
  void hand_on() {
    if (!held_) return;
    held_ = false;
    turn_.give_back();
  }
  bool held() const { return held_; }

 private:
  AcceptTurn& turn_;
  bool held_ = true;
};

bool wait_io(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Both try first and wait only when the socket is not ready: the listener
// hands a connection over once its request has begun to arrive, and a fresh
// connection takes the whole reply. `read_at_least` reads into `room` bytes
// until `least` have come, and returns how many did (0: failed).
std::size_t read_at_least(int fd, char* out, std::size_t room, std::size_t least, TurnHold& turn) {
  std::size_t have = 0;
  while (have < least) {
    ssize_t n = ::recv(fd, out + have, room - have, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      turn.hand_on();
      if (!wait_io(fd, POLLIN, kIoTimeoutMs)) return 0;
      continue;
    }
    if (n <= 0) return 0;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

// A request's prefix and as much of its body as fits here come in one read;
// all but the largest "start" requests need no other.
constexpr std::size_t kFirstReadBytes = 4096;

// The request frame's body (nonce, ciphertext, tag), or nothing when the
// connection ends early or the length is out of bounds.
std::optional<std::string> read_frame_body(int fd, TurnHold& turn) {
  char first[kFirstReadBytes];
  std::size_t have = read_at_least(fd, first, sizeof first, kTunLengthBytes, turn);
  if (have == 0) return std::nullopt;
  unsigned char prefix[kTunLengthBytes];
  std::copy_n(reinterpret_cast<const unsigned char*>(first), kTunLengthBytes, prefix);
  std::uint32_t length = tun_frame_length(prefix);
  if (!check_tun_frame_length(length)) return std::nullopt;
  std::size_t already = std::min<std::size_t>(have - kTunLengthBytes, length);
  std::string body(length, '\0');
  std::copy_n(first + kTunLengthBytes, already, body.data());
  if (already < length && read_at_least(fd, body.data() + already, length - already, length - already, turn) == 0) {
    return std::nullopt;
  }
  return body;
}

bool send_all(int fd, std::string_view bytes, TurnHold& turn) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      turn.hand_on();
      if (!wait_io(fd, POLLOUT, kIoTimeoutMs)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The reply text, bent by a content fault when one applies.
std::string reply_text(const TunResponse& reply, const Behaviour& b, std::string_view action) {
  auto applies = [&](std::string_view name) { return b.fault_applies(name, action); };
  static constexpr std::string_view kContentFaults[] = {
      "uppercase_id",   "protocol_3",   "running_missing", "running_number",    "extra_member",
      "session_null",   "error_empty",  "digests_uppercase", "digests_missing", "duplicate_member",
      "trailing_bytes"};
  if (std::none_of(std::begin(kContentFaults), std::end(kContentFaults), applies)) return encode_response(reply);
  Json doc = parse_json_strict(encode_response(reply)).value();
  if (applies("uppercase_id")) doc["id"] = upper(reply.id);
  if (applies("protocol_3")) doc["protocol"] = 3;
  if (applies("running_missing")) doc.erase("running");
  if (applies("running_number")) doc["running"] = 1;
  if (applies("extra_member")) doc["x_future_member"] = Json{{"nested", {1, 2}}};
  if (applies("session_null")) doc["session"] = nullptr;
  if (applies("error_empty")) doc["error"] = "";
  if (applies("digests_uppercase")) {
    if (reply.core_sha256) doc["core_sha256"] = upper(*reply.core_sha256);
    if (reply.helper_sha256) doc["helper_sha256"] = upper(*reply.helper_sha256);
  }
  if (applies("digests_missing")) {
    doc.erase("core_sha256");
    doc.erase("helper_sha256");
  }
  std::string text = dump_json(doc);
  if (applies("duplicate_member")) text.insert(text.size() - 1, ",\"running\":true");
  if (applies("trailing_bytes")) text += "x";
  return text;
}

// Holds the connection open until the client gives up (or the service stops).
void never_reply(int fd, TurnHold& turn, std::stop_token stop) {
  turn.hand_on();
  char sink[256];
  for (int waited = 0; waited < 60'000 && !stop.stop_requested(); waited += 200) {
    if (!wait_io(fd, POLLIN, 200)) continue;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

void answer(int fd, const TunKey& key, const TunRequest& request, const Behaviour& b, Shared& shared,
            TurnHold& turn, std::stop_token stop) {
  std::string_view action = tun_action_name(request.action.kind);
  if (b.fault_applies("close_after_read", action)) return;
  if (b.fault_applies("never_reply", action)) return never_reply(fd, turn, stop);

  TunResponse reply;
  if (!shared.replays.accept(request.id, request.time, std::chrono::system_clock::now())) {
    shared.log->line("refused a replayed or stale request (" + std::string(action) + ")");
    // Answered like a status request, so a replayed "stop" or "release"
    // changes nothing.
    TunRequest status{request.id, request.time, tun_action(TunActionKind::kStatus)};
    reply = shared.state->handle(status, b.ready_delay, b.protection_error, Clock::now());
    reply.error = "tun.requestRefused";
  } else {
    shared.log->line("action " + std::string(action));
    // Starting or stopping the core waits for it.
    if (request.action.kind == TunActionKind::kStart || request.action.kind == TunActionKind::kStop) turn.hand_on();
    reply = shared.state->handle(request, b.ready_delay, b.protection_error, Clock::now());
  }
  reply.core_sha256 = shared.core_digest;
  reply.helper_sha256 = shared.helper_digest;

  if (b.fault_applies("length_27", action)) {
    (void)send_all(fd, std::string("\0\0\0\x1b", 4) + std::string(27, '\0'), turn);
    return;
  }
  if (b.fault_applies("length_over", action)) {
    (void)send_all(fd, std::string("\0\x40\0\x01", 4), turn);
    return never_reply(fd, turn, stop);
  }
  TunKey seal_key = key;
  if (b.fault_applies("wrong_key", action)) seal_key[0] ^= 0xFF;
  std::string_view aad = b.fault_applies("wrong_aad", action) ? kTunRequestAad : kTunResponseAad;
  Result<std::string> frame =
      seal_tun_frame(seal_key, next_nonce(), aad, reply_text(reply, b, action));
  if (!frame) return;
  if (b.fault_applies("drip", action)) {
    turn.hand_on();
    for (char byte : *frame) {
      if (stop.stop_requested() || !send_all(fd, std::string_view(&byte, 1), turn)) return;
      std::this_thread::sleep_for(b.drip_interval);
    }
    return;
  }
  (void)send_all(fd, *frame, turn);
}

void handle_connection(platform::UniqueFd fd, const Behaviour& started_with, Shared& shared, TurnHold& turn,
                       std::stop_token stop) {
  std::optional<std::string> body = read_frame_body(fd.get(), turn);
  if (!body) return;
  // Faults may change while the service runs; the port and directory stay.
  Consulted files = consult_files(shared, started_with);
  if (!files.key) return;
  const TunKey& key = **files.key;
  Result<std::string> plain = open_tun_frame(key, *body, kTunRequestAad);
  if (!plain) {
    shared.log->line("dropped a request that does not open with the installed key");
    return;
  }
  Result<TunRequest> request = parse_request(*plain);
  if (!request) {
    shared.log->line("dropped a malformed request: " + request.error().describe());
    return;
  }
  answer(fd.get(), key, *request, files.behaviour ? *files.behaviour : started_with, shared, turn, stop);
}

Result<platform::UniqueFd> listen_on(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A worker is handed a connection only once its request has begun to
  // arrive, instead of waking for the handshake and then again for the
  // request. A connection that sends nothing within the time is still
  // handed over (and then ends at the read time-out, as before).
  int defer_seconds = kIoTimeoutMs / 1000;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An earlier listener that was just stopped may hold the port a moment.
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (::listen(fd.get(), 64) != 0) return fail("listen");
      return fd;
    }
    std::this_thread::sleep_for(50ms);
  }
  return fail("bind");
}

// A few long-lived workers, since starting a thread per connection costs
// more than the exchange. The one holding the turn takes connections from
// the listener itself, so a request is read, answered and closed on the
// thread that accepted it, with no hand-off between threads; the others
// stand by for connections that wait.
constexpr int kWorkers = 8;

}  // namespace

int serve(const Behaviour& b) {
  if (!create_private_directories(b.state_dir)) return 1;
  Shared shared(b);
  shared.log = std::make_unique<ServiceLog>(b.state_dir / "service.log");
  shared.log->line("velmora-tun-service stand-in: hosts the core as a child process, creates no network adapter "
                   "and blocks nothing; for tests only");
  std::optional<std::filesystem::path> core = installed_core(b);
  if (core) {
    if (Result<std::string> digest = sha256_file_hex(*core)) shared.core_digest = *digest;
  }
  if (Result<std::string> digest = sha256_file_hex("/proc/self/exe")) shared.helper_digest = *digest;
  shared.state = std::make_unique<ServiceState>(make_child_core_host(core.value_or(""), b.state_dir));
  shared.state->log("velmora-tun-service stand-in: the core runs as a child of this test service, without an adapter");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  platform::UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));

  Result<platform::UniqueFd> listener = listen_on(b.port);
  if (!listener) {
    shared.log->line("cannot listen on port " + std::to_string(b.port));
    return 1;
  }
  (void)atomic_write_file(pid_file(b), std::to_string(::getpid()));

  AcceptTurn turn;
  std::vector<std::jthread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([listen_fd = listener->get(), &b, &shared, &turn](std::stop_token stop) {
      while (turn.take(stop)) {
        TurnHold hold(turn);
        while (hold.held() && !stop.stop_requested()) {
          platform::UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
          if (conn.valid()) {
            handle_connection(std::move(conn), b, shared, hold, stop);
          } else if (errno == EINVAL) {
            return;  // the listener was shut down: the service stops
          } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::this_thread::sleep_for(50ms);  // out of resources: no spinning
          }
        }
      }
    });
  }
  for (;;) {
    pollfd signal_ready{signal_fd.get(), POLLIN, 0};
    int n = ::poll(&signal_ready, 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (signal_ready.revents & POLLIN)) break;
  }
  // Wakes the worker waiting in accept (it then fails with EINVAL) and those
  // standing by, and refuses new connections; requests under way see the
  // stop request.
  for (std::jthread& worker : workers) worker.request_stop();
  ::shutdown(listener->get(), SHUT_RDWR);
  workers.clear();  // requests stop and joins every worker
  shared.state->shutdown();
  std::error_code ec;
  std::filesystem::remove(pid_file(b), ec);
  shared.log->line("stopped");
  return 0;
}

}  // namespace qm::standin
