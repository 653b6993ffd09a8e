#pragma once

// Test helpers for the connection record. ConnectionFixture: a connection record
// wired to a fresh data directory, a file-backed Internet Settings store
// holding the user's own four values, a profile the stand-in core serves, a
// recording event hub, the stand-in core's behaviour file and a record of
// the files written (with their flushes) by the record and the store; the
// destructor stops the connection, so every core a test starts through the
// client is ended. Around it: the connection record's lock held elsewhere, loopback
// listeners, a command call, and one HTTP exchange through the proxy.
// Test-only; production never includes this.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/connection.h"
#include "connection/connection_state.h"
#include "connection/controller.h"
#include "connection/own_core_record.h"
#include "connection/port_reclaim.h"
#include "connection/connection_record.h"
#include "connection/settled_lock.h"
#include "connection/system_proxy.h"
#include "host/events.h"
#include "host/invoke.h"
#include "host/state_store.h"
#include "platform/atomic_file.h"
#include "platform/internet_settings_file.h"
#include "testing/recording_file_writer.h"
#include "platform/unique_fd.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "testing/loopback.h"
#include "testing/programs.h"
#include "testing/standin_core.h"
#include "testing/temp_dir.h"

namespace qm::test {

// Holds the connection record's lock on another thread until the object
// goes, the way a long holder does.
class HeldLock {
 public:
  explicit HeldLock(ConnectionRecordLock& record) {
    std::future<void> is_taken = taken_.get_future();
    thread_ = std::thread([&record, this] {
      LockedConnectionRecord locked = record.lock();
      taken_.set_value();
      release_.get_future().wait_for(std::chrono::seconds(30));
    });
    if (is_taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> taken_;
  std::promise<void> release_;
  std::thread thread_;
};

// The board `record` publishes its view on (taken once, under the lock).
inline std::shared_ptr<PublishedConnection> published_of(ConnectionRecordLock& record) { return record.lock()->published; }

// A board showing `view`, for the tests of readers.
inline std::shared_ptr<PublishedConnection> board_showing(ConnectionView view) {
  auto board = std::make_shared<PublishedConnection>();
  board->publish(std::move(view));
  return board;
}

// Waits (at most 10 s) until exactly `count` waiters are in line for the
// connection record's lock: how a test knows that a call is waiting, not answered.
inline bool wait_for_waiters(ConnectionRecordLock& record, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (record.waiting() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A command call against `state`, as the dispatcher hands it to a command.
inline host::Invoke command_call(std::shared_ptr<const host::StateStore> state, std::string cmd,
                                 Json args = Json::object()) {
  host::Invoke call;
  call.cmd = std::move(cmd);
  call.args = std::move(args);
  call.state = std::move(state);
  return call;
}


// What the user had before the client touched anything: a proxy set up but
// switched off (an enabled foreign proxy would be refused as a conflict).
inline std::vector<std::pair<std::string_view, platform::RawValue>> users_proxy_values() {
  return {{platform::kProxyEnable, platform::number_value(0)},
          {platform::kProxyServer, platform::text_value("10.20.30.40:3128")},
          {platform::kProxyOverride, platform::text_value("*.corp.example;<local>")},
          {platform::kAutoConfigUrl, platform::text_value("http://wpad.corp.example/proxy.pac")}};
}

inline std::optional<platform::RawValue> read_value(platform::InternetSettings& settings, std::string_view name) {
  auto key = settings.open(platform::KeyAccess::kRead);
  if (!key) return std::nullopt;
  auto value = (*key)->read(name);
  return value ? *value : std::nullopt;
}

class ConnectionFixture {
 public:
  explicit ConnectionFixture(const Json& behaviour = Json::object()) {
    auto port = platform::pick_free_loopback_port();
    if (!port) ADD_FAILURE() << "no free port";
    proxy_port = port ? *port : 0;
    settings = std::make_shared<platform::InternetSettingsFile>(dir / "internet-settings.json", writes.store_writer());
    {
      auto key = settings->open(platform::KeyAccess::kReadWrite);
      for (const auto& [name, value] : users_proxy_values()) EXPECT_TRUE((*key)->write(name, value));
    }

    auto access = reserve_controller_endpoint();
    write_file(dir / "config.json", dump_json(standin_config(proxy_port, *access)));
    write_file(dir / "behaviour.json", dump_json(behaviour));
    {
      LockedConnectionRecord locked = lock->lock();
      locked->profile_path = dir / "config.json";
      locked->intent_path = dir / "connection-intent.json";
      locked->proxy_backup_path = dir / "proxy-backup.json";
      locked->tun_key_path = dir / "tun-service.json";
      locked->network.proxy_port = proxy_port;
      interrupt = locked->interrupt;
      locked->own_core_record_path = dir / kOwnCoreRecordFile;
      locked->deps.reclaim_port = reclaim_port_from_own_core;
      locked->deps.core_environment = standin_environment({{kBehaviourVar, dir / "behaviour.json"}});
      locked->deps.core_executable = test::core_path();
      locked->deps.internet_settings = settings;
      locked->deps.write_file = writes.writer();
    }
    events.observe([this](const std::string& name, const Json& payload) {
      std::lock_guard guard(seen_mutex);
      seen.emplace_back(name, payload);
    });
  }

  ConnectionFixture(const ConnectionFixture&) = delete;
  ConnectionFixture& operator=(const ConnectionFixture&) = delete;

  ~ConnectionFixture() {
    interrupt->raise();
    {
      LockedConnectionRecord locked = lock_settled(*lock);
      (void)stop_connection(*locked, true);
    }
  }

  std::vector<std::pair<std::string, Json>> events_seen() {
    std::lock_guard guard(seen_mutex);
    return seen;
  }

  // Waits (with a deadline) until `match` holds for the record.
  bool wait_for(const std::function<bool(const ConnectionRecord&)>& match,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        LockedConnectionRecord locked = lock->lock();
        if (match(*locked)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until an event named `name` whose payload satisfies `match` came.
  bool wait_for_event(const std::string& name, const std::function<bool(const Json&)>& match,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [seen_name, payload] : events_seen()) {
        if (seen_name == name && match(payload)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  int core_pid() {
    LockedConnectionRecord locked = lock->lock();
    if (!locked->process || !locked->process->local_child()) return -1;
    return locked->process->local_child()->pid();
  }

  TempDir dir;
  std::uint16_t proxy_port = 0;
  std::shared_ptr<ConnectionRecordLock> lock = make_connection_record();
  std::optional<ConnectInterrupt> interrupt;
  // Every file the record and the store replace, in order.
  RecordingFileWriter writes;
  std::shared_ptr<platform::InternetSettingsFile> settings;
  host::EventHub events;
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, Json>> seen;
};

// One HTTP exchange served on 127.0.0.1 by a thread of its own.
class OneShotHttpServer {
 public:
  OneShotHttpServer() {
    port = listener_.port();
    thread_ = std::thread([this] {
      int fd = listener_.fd();
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      platform::UniqueFd conn(::accept(fd, nullptr, nullptr));
      if (!conn.valid()) return;
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello through";
      (void)::write(conn.get(), answer.data(), answer.size());
      conn.reset();
      served = true;
    });
  }
  ~OneShotHttpServer() {
    // Wakes an accept that is still waiting.
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::uint16_t port = 0;
  std::atomic<bool> served{false};

 private:
  Listener listener_;
  std::thread thread_;
};

// An absolute-form GET through the HTTP proxy at 127.0.0.1:`proxy_port`;
// answers the whole response text.
inline std::string get_through_proxy(std::uint16_t proxy_port, const std::string& url) {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = socket.get();
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(proxy_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  }
  return response;
}

}  // namespace qm::test
