/*
 * Serves fixed HTTP answers on a loopback port chosen by the kernel. The acceptor thread counts
 * each connection and starts a session thread for it, which answers requests one after another on
 * the same socket. All threads watch stopping_, which the destructor sets before it joins them.
 */
#include "testing/loopback_http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/core_process.h"

namespace qm::core::testing {

namespace {

using namespace std::chrono_literals;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // left into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string answer(int status, std::string_view reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
  // Listening starts before the thread does, so port() is valid and clients can connect as soon as
  // the constructor returns.
  listen_fd_ = listen_loopback(64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  // Once the acceptor has ended, no session can be added. Sessions never take mutex_, so joining
  // them under the lock cannot deadlock.
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  for (auto& session : sessions_) session.join();
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a set stopping_ goes unnoticed.
    if (::poll(&p, 1, 50) != 1) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void LoopbackHttpServer::serve(int fd) {
  std::string buffer;
  // Counts from the start of the connection, not from the last request.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0 || buffer.size() > 64 * 1024) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string head = buffer.substr(0, end);
    // Bytes after the blank line stay in the buffer as the start of the next request.
    buffer.erase(0, end + 4);
    std::string line = head.substr(0, head.find("\r\n"));
    // "GET /hello HTTP/1.1" becomes "/hello HTTP/1.1" here and "/hello" on the next line.
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    if (target == "/hello") {
      if (!send_all(fd, answer(200, "OK", "hello from loopback"))) return;
    } else if (target.starts_with("/bytes/")) {
      std::size_t n = std::stoul(target.substr(7));
      std::string head_text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
      if (!send_all(fd, head_text)) return;
      // Sent in blocks so that a large N needs little memory: 150000 goes out as 65536, 65536 and
      // 18928 bytes.
      std::string block(64 * 1024, 'a');
      for (std::size_t left = n; left > 0;) {
        std::size_t take = std::min(left, block.size());
        if (!send_all(fd, std::string_view(block).substr(0, take))) return;
        left -= take;
      }
    } else if (target == "/drip") {
      // A length it never reaches: a transfer cut short shows as one.
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")) return;
      std::string block(1024, 'd');
      while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        if (!send_all(fd, block)) return;
        dripped_ += block.size();
        std::this_thread::sleep_for(20ms);
      }
      return;
    } else {
      if (!send_all(fd, answer(404, "Not Found", "no such path"))) return;
    }
  }
}

}  // namespace qm::core::testing
