#include "tun_client/tun_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "tun_protocol/frame.h"

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// A request id's random bytes, as new_request_id draws them (32 hex digits).
constexpr std::size_t kRequestIdBytes = 16;

// The time left for one blocking step: its own time-out, cut short by the
// exchange's overall deadline.
int wait_ms(std::chrono::milliseconds own, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, std::min(own, left).count()));
}

// Waits for `p.events`, leaving what happened in `p.revents`;
// "native.tunServiceTimeout" when the time runs out.
Status wait_ready(pollfd& p, int timeout_ms) {
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(errno, keys::kTunServiceConnectionLost, "wait for the TUN service"));
    if (n == 0) return fail(keys::kTunServiceTimeout, "no answer within " + std::to_string(timeout_ms) + " ms");
    return {};
  }
}

Status wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return wait_ready(p, timeout_ms);
}

// Starts a connection to the service. On loopback the handshake has, as a
// rule, completed by the time connect returns (it says "in progress" only
// because the socket never blocks), so the caller tries its request at once
// and waits for the connection (finish_connect) only when the socket is
// not writable yet.
Result<platform::UniqueFd> start_connect(std::uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(keys::kTunServiceNotRunning, io_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return fail(keys::kTunServiceNotRunning, io_error_text(errno));
  }
  return fd;
}

// Waits for a started connection; "native.tunServiceNotRunning" when it
// failed or the time ran out.
Status finish_connect(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  if (Status ready = wait_ready(p, static_cast<int>(timeout.count())); !ready) {
    return fail(keys::kTunServiceNotRunning, "connect: " + ready.error().describe());
  }
  // A refused or reset connect shows as an error or hang-up; only then is
  // the socket asked which.
  if ((p.revents & (POLLERR | POLLHUP)) == 0) return {};
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return fail(keys::kTunServiceNotRunning, io_error_text(error));
  return {};
}

// The first part of the request, sent as the connection is made: how many
// bytes went (0 when the socket was not writable yet, and then the connect
// has been waited for). A failure here is the connect's: the service is not
// running, or it refused or reset the connection before taking anything.
// A connection that ended cleanly (EPIPE) is left to the send that follows.
Result<std::size_t> send_while_connecting(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      RETURN_IF_ERROR(finish_connect(fd, timeout));
      return 0;
    }
    if (errno == EPIPE) return 0;
    return fail(keys::kTunServiceNotRunning, io_error_text(errno));
  }
}

// Sockets here never block: a send tries first and waits for readiness only
// when the kernel has no room (a fresh loopback socket takes the whole
// request at once), so an exchange costs one wait, for the reply.
Status send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      RETURN_IF_ERROR(wait_ready(fd, POLLOUT, wait_ms(timeout, deadline)));
      continue;
    }
    if (n < 0) return fail(system_error(errno, keys::kTunServiceConnectionLost, "send to the TUN service"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads into `out` (room for `room` bytes) until at least `least` bytes
// have arrived; the count read, or the socket's text.
Result<std::size_t> receive_at_least(int fd, char* out, std::size_t room, std::size_t least,
                                     std::chrono::milliseconds timeout, Clock::time_point deadline) {
  std::size_t have = 0;
  while (have < least) {
    ssize_t n = ::recv(fd, out + have, room - have, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      RETURN_IF_ERROR(wait_ready(fd, POLLIN, wait_ms(timeout, deadline)));
      continue;
    }
    if (n < 0) return fail(system_error(errno, keys::kTunServiceConnectionLost, "receive from the TUN service"));
    if (n == 0) return fail(keys::kTunServiceConnectionLost, kTunEarlyEndText);
    have += static_cast<std::size_t>(n);
  }
  return have;
}

// A reply's prefix and as much of its body as fits here arrive in one read;
// small replies (all but a heartbeat carrying many log lines) need no other.
constexpr std::size_t kFirstReadBytes = 4096;

// The reply frame's body (nonce, ciphertext, tag). Whatever the service
// sends after the frame is never looked at.
Result<std::string> receive_frame_body(int fd, std::chrono::milliseconds timeout, Clock::time_point deadline) {
  // The reply cannot be there the moment the request has gone: wait before
  // the first read instead of meeting an empty socket.
  RETURN_IF_ERROR(wait_ready(fd, POLLIN, wait_ms(timeout, deadline)));
  char first[kFirstReadBytes];
  ASSIGN_OR_RETURN(std::size_t have, receive_at_least(fd, first, sizeof first, kTunLengthBytes, timeout, deadline));
  unsigned char prefix[kTunLengthBytes];
  std::copy_n(reinterpret_cast<const unsigned char*>(first), kTunLengthBytes, prefix);
  std::uint32_t length = tun_frame_length(prefix);
  RETURN_IF_ERROR(check_tun_frame_length(length));
  std::size_t already = std::min<std::size_t>(have - kTunLengthBytes, length);
  std::string body(length, '\0');
  std::copy_n(first + kTunLengthBytes, already, body.data());
  if (already < length) {
    RETURN_IF_ERROR(receive_at_least(fd, body.data() + already, length - already, length - already, timeout,
                                     deadline));
  }
  return body;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

EncryptedTunClient::EncryptedTunClient(std::uint16_t port,
                                       std::function<std::chrono::system_clock::time_point()> now)
    : port_(port), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

Result<TunResponse> EncryptedTunClient::request(const TunKey& key, const TunAction& action,
                                                const TunTimeouts& timeouts) {
  // The request's id and the frame's nonce come from one draw of the
  // system's random source.
  std::string random = platform::random_bytes(kRequestIdBytes + kTunNonceBytes);
  std::string_view nonce = std::string_view(random).substr(kRequestIdBytes);
  TunRequest request{to_hex(std::string_view(random).substr(0, kRequestIdBytes)), unix_seconds(now_()), action};
  Clock::time_point deadline = Clock::now() + timeouts.connect + timeouts.write + timeouts.read;

  // The frame is sealed before connecting, so the request follows the
  // handshake at once and the service never wakes to an empty socket. Its
  // errors still come after the connect's, in the order documented above.
  std::string text = encode_request(request);
  bool too_large = text.size() > kMaxTunRequestJson;
  Result<std::string> frame =
      too_large ? Result<std::string>(std::string()) : seal_tun_frame(key, nonce, kTunRequestAad, text);

  ASSIGN_OR_RETURN(platform::UniqueFd socket, start_connect(port_));
  if (too_large || !frame) {
    RETURN_IF_ERROR(finish_connect(socket.get(), timeouts.connect));
    if (too_large) return fail(keys::kTunRequestTooLarge);
    return std::unexpected(frame.error());
  }
  ASSIGN_OR_RETURN(std::size_t sent, send_while_connecting(socket.get(), *frame, timeouts.connect));
  RETURN_IF_ERROR(send_all(socket.get(), std::string_view(*frame).substr(sent), timeouts.write, deadline));

  ASSIGN_OR_RETURN(std::string body, receive_frame_body(socket.get(), timeouts.read, deadline));
  ASSIGN_OR_RETURN(std::string plain, open_tun_frame(key, body, kTunResponseAad));
  ASSIGN_OR_RETURN(TunResponse reply, parse_response(plain));
  if (reply.id != request.id || reply.protocol != kTunProtocolVersion) {
    return fail(keys::kTunServiceMismatch, "id or protocol " + std::to_string(reply.protocol));
  }
  return reply;
}

std::shared_ptr<TunServiceClient> make_tun_service_client(std::uint16_t port) {
  return std::make_shared<EncryptedTunClient>(port);
}

}  // namespace qm
