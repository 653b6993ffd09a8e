/*
 * Carries one action to the TUN service over loopback TCP and brings back the decrypted reply. An
 * exchange opens its own socket, sends one sealed frame, reads a length prefix and then a body of
 * that length, and matches the parsed reply to its request. The socket is non-blocking, so the
 * waits happen in poll, bounded by the step's time-out and, after the connect, by one steady-clock
 * deadline as well.
 */
#include "tun/tun_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "tun_protocol/frame.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// The time left for one blocking step: its own time-out, cut short by the
// exchange's overall deadline.
int wait_ms(std::chrono::milliseconds own, Clock::time_point deadline) {
  // With 4000 ms allowed and 1500 ms left, the wait is 1500 ms. Past the deadline `left` is
  // negative; the clamp to 0 makes poll return at once, where a negative time-out would wait
  // without end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, std::min(own, left).count()));
}

// Waits for `events` on `fd`; ETIMEDOUT's text when the time runs out.
Status wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error_text(errno));
    if (n == 0) return fail(io_error_text(ETIMEDOUT));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call, or
    // its SO_ERROR check, reports what happened.
    return {};
  }
}

Result<platform::UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(keys::kTunServiceNotRunning, io_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(keys::kTunServiceNotRunning, io_error_text(errno));
    if (Status ready = wait_ready(fd.get(), POLLOUT, static_cast<int>(timeout.count())); !ready) {
      return fail(keys::kTunServiceNotRunning, ready.error().text());
    }
    // Writable only says that the attempt has ended. SO_ERROR tells whether it succeeded; without
    // it a refused connection would pass as an open one.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return fail(keys::kTunServiceNotRunning, io_error_text(error));
  }
  return fd;
}

// Sockets here never block: each step tries first and waits for readiness
// only when the kernel has nothing yet (a fresh loopback socket takes the
// whole request at once, and the reply's body follows its prefix), so an
// exchange costs one wait for the reply instead of one before every call.
Status send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, where the default SIGPIPE would end the
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      RETURN_IF_ERROR(wait_ready(fd, POLLOUT, wait_ms(timeout, deadline)));
      continue;
    }
    if (n < 0) return fail(io_error_text(errno));
    // The kernel may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills `out` completely, or fails with the socket's text.
Status receive_exact(int fd, char* out, std::size_t size, std::chrono::milliseconds timeout,
                     Clock::time_point deadline) {
  std::size_t have = 0;
  while (have < size) {
    ssize_t n = ::recv(fd, out + have, size - have, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      RETURN_IF_ERROR(wait_ready(fd, POLLIN, wait_ms(timeout, deadline)));
      continue;
    }
    if (n < 0) return fail(io_error_text(errno));
    // The loop asks for at least one byte, so 0 can only mean that the service closed its side
    // before the reply was complete.
    if (n == 0) return fail(kTunEarlyEndText);
    have += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time before 1970 becomes 0; cast directly, -10 would turn into 18446744073709551606.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

EncryptedTunClient::EncryptedTunClient(std::uint16_t port,
                                       std::function<std::chrono::system_clock::time_point()> now)
    : port_(port), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

Result<TunResponse> EncryptedTunClient::request(const TunKey& key, const TunAction& action,
                                                const TunTimeouts& timeouts) {
  TunRequest request{new_request_id(), unix_seconds(now_()), action};
  // Set before the connect, so the connect uses up part of it: 1 + 2 + 4 = 7 s with the short set,
  // 2 + 3 + 12 = 17 s with the default one.
  Clock::time_point deadline = Clock::now() + timeouts.connect + timeouts.write + timeouts.read;

  ASSIGN_OR_RETURN(platform::UniqueFd socket, connect_loopback(port_, timeouts.connect));

  std::string text = encode_request(request);
  // Checked after the connect, so with no service listening even an oversized request reports "not
  // running". Nothing has been sent yet.
  if (text.size() > kMaxTunRequestJson) return fail(keys::kTunRequestTooLarge);
  ASSIGN_OR_RETURN(std::string frame,
                   seal_tun_frame(key, platform::random_bytes(kTunNonceBytes), kTunRequestAad, text));
  RETURN_IF_ERROR(send_all(socket.get(), frame, timeouts.write, deadline));

  unsigned char prefix[kTunLengthBytes];
  RETURN_IF_ERROR(receive_exact(socket.get(), reinterpret_cast<char*>(prefix), sizeof prefix, timeouts.read,
                                deadline));
  std::uint32_t length = tun_frame_length(prefix);
  // The prefix is plain, unauthenticated data, so it must pass this check before it sizes the
  // buffer below.
  RETURN_IF_ERROR(check_tun_frame_length(length));
  std::string body(length, '\0');
  RETURN_IF_ERROR(receive_exact(socket.get(), body.data(), body.size(), timeouts.read, deadline));

  ASSIGN_OR_RETURN(std::string plain, open_tun_frame(key, body, kTunResponseAad));
  ASSIGN_OR_RETURN(TunResponse reply, parse_response(plain));
  // The id must come back exactly as sent, letter case included; a reply that decrypts and parses
  // well is still refused if it answers another request.
  if (reply.id != request.id || reply.protocol != kTunProtocolVersion) {
    return fail(keys::kTunServiceMismatch, "id or protocol " + std::to_string(reply.protocol));
  }
  return reply;
}

std::shared_ptr<TunServiceClient> make_tun_service_client(std::uint16_t port) {
  return std::make_shared<EncryptedTunClient>(port);
}

}  // namespace qm
