/*
 * Holds one claim per name in a private folder and passes messages from later starts to the
 * process that holds it. A claim takes a file lock first and only then replaces the socket file,
 * so the lock alone decides who owns the name. The server's thread takes one connection at a time:
 * peer check, 4-byte size, body, one acknowledgement byte, then the callback. The sender retries
 * its connect while the socket is not ready and runs the same exchange from the other end. One
 * deadline bounds each exchange.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/unique_fd.h"
#include "platform/thread_name.h"

namespace qm::platform {

namespace {

// Reads errno when called, so it must come right after the failed call.
std::string errno_text(const char* what) { return fmt::format("{}: {}", what, io_error_text(errno)); }

// The path must leave room for its terminating zero: sun_path has 108 bytes on Linux, so 107
// characters fit and 108 are refused instead of being cut short.
Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return fail(keys::kInstanceUnavailable, "socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The kernel recorded these credentials; the peer does not send them. A failed lookup counts as a
// stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls do not extend the wait. The cast drops
    // fractions: with 0.9 ms left the count is 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Messages are length-prefixed: 4 bytes big-endian, then the bytes.
bool write_all(int fd, const char* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL, a peer that has closed could raise SIGPIPE here; with it the send
    // fails with EPIPE. A short send is normal, and the loop goes on with the rest.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, data, n, 0);
    // The peer closed before all n bytes came, so a truncated message is never taken as whole.
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

class InstanceServerLinux final : public InstanceServer {
 public:
  InstanceServerLinux(UniqueFd lock, UniqueFd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_ = UniqueFd(pipe_fds[0]);
      wake_write_ = UniqueFd(pipe_fds[1]);
    }
  }
  ~InstanceServerLinux() override { stop(); }

  void start(std::function<void(std::string)> on_message) override {
    on_message_ = std::move(on_message);
    thread_ = std::jthread([this](std::stop_token stop) {
      name_this_thread("qm-instance");
      serve(stop);
    });
  }

  void stop() override {
    // Only the first stop of a started server gets past this; the byte on
    // the wake pipe ends a poll already under way.
    if (!thread_.request_stop()) return;
    // The byte is never read back: the thread leaves its loop on seeing it, and a server runs
    // once.
    if (wake_write_.valid()) (void)!::write(wake_write_.get(), "x", 1);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is looked at before the listener, so a connection arriving together with the
      // stop is not accepted.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client.valid() || !peer_is_us(client.get())) continue;
      // Two seconds for the whole exchange, not for each read, so a silent client holds up those
      // queued behind it no longer than that.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      unsigned char header[4];
      if (!read_all(client.get(), reinterpret_cast<char*>(header), 4, deadline)) continue;
      std::size_t size = (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
      // Checked before the string is allocated, since the size is whatever the client wrote. Size
      // 0 passes and delivers an empty message.
      if (size > kMaxInstanceMessage) continue;
      std::string message(size, '\0');
      if (!read_all(client.get(), message.data(), size, deadline)) continue;
      // Sent before the callback runs: it tells the sender that the message arrived, not that it
      // was handled. The callback runs even if this write fails.
      write_all(client.get(), "k", 1, deadline);
      if (on_message_) on_message_(std::move(message));
    }
  }

  // Never read, but the claim lasts as long as this descriptor is open.
  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_read_, wake_write_;
  std::function<void(std::string)> on_message_;
  std::jthread thread_;
};

}  // namespace

Status ensure_private_dir(const std::filesystem::path& dir) {
  // Every refusal names the folder and the reason: the user has to find and
  // remove it (or set XDG_RUNTIME_DIR) before the client can start.
  auto refused = [&dir](std::string_view why) {
    return fail(keys::kInstanceUnavailable, fmt::format("the private folder {} was refused: {}", dir.string(), why));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return refused(fmt::format("it cannot be created: {}", ec.message()));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because the calls that build the message may change errno.
    int error = errno;
    if (error == ELOOP || error == ENOTDIR) return refused("it is a symbolic link or not a folder");
    return refused(fmt::format("it cannot be opened: {}", io_error_text(error)));
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(errno_text("fstat"));
  if (st.st_uid != getuid()) {
    return refused(fmt::format("it belongs to user {}, not to this user ({})", st.st_uid, getuid()));
  }
  // Works on the opened descriptor, so the folder changed is the one whose owner was just checked.
  // A folder of ours with mode 0755 is tightened to 0700, not refused.
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return refused(fmt::format("its mode cannot be made 0700: {}", io_error_text(errno)));
  }
  return {};
}

Result<std::unique_ptr<InstanceServer>> claim_instance(const std::filesystem::path& dir, const std::string& name) {
  RETURN_IF_ERROR(ensure_private_dir(dir));
  std::filesystem::path lock_path = dir / (name + ".lock");
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return fail(keys::kInstanceUnavailable, errno_text(lock_path.c_str()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Success holding a null pointer: another holder is an expected outcome, not an error.
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceServer>();
    return fail(keys::kInstanceUnavailable, errno_text("flock"));
  }
  // We hold the lock: any socket left behind belongs to a dead instance.
  std::filesystem::path socket_path = dir / (name + ".sock");
  ::unlink(socket_path.c_str());
  ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(socket_path));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail(keys::kInstanceUnavailable, errno_text("socket"));
  // Connections can queue from here on, before start() is called; their senders' deadlines are
  // already running.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return fail(keys::kInstanceUnavailable, errno_text(socket_path.c_str()));
  }
  return std::unique_ptr<InstanceServer>(new InstanceServerLinux(std::move(lock), std::move(listener)));
}

Status send_to_instance(const std::filesystem::path& dir, const std::string& name, const std::string& message,
                        std::chrono::milliseconds timeout) {
  if (message.size() > kMaxInstanceMessage) return fail(keys::kInstanceUnavailable, "message too large");
  RETURN_IF_ERROR(ensure_private_dir(dir));
  ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(dir / (name + ".sock")));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The running instance may still be binding its socket: retry until the deadline.
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(keys::kInstanceUnavailable, errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (!peer_is_us(fd.get())) return fail(keys::kInstanceUnavailable, "the socket belongs to another user");
      ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
      std::size_t n = message.size();
      // Most significant byte first, matching the shifts in serve(): 70000 is sent as 0, 1, 17,
      // 112, which reads back as 65536 + 4352 + 112.
      unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                 static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      char ack = 0;
      if (write_all(fd.get(), reinterpret_cast<char*>(header), 4, deadline) &&
          write_all(fd.get(), message.data(), n, deadline) && read_all(fd.get(), &ack, 1, deadline) && ack == 'k') {
        return {};
      }
      // No retry once connected: the message may have been delivered although its acknowledgement
      // was lost, and a resend could deliver it twice.
      return fail(keys::kInstanceUnavailable, "the running instance did not answer");
    }
    // Tested after the attempt, so even a zero timeout tries once. With 120 ms and instant
    // refusals, tries fall at about 0, 50, 100 and 150 ms, and the last one reports the error.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(keys::kInstanceUnavailable, errno_text("connect"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qm::platform
