#pragma once

// Test helpers of the LAN service's own tests: services on loopback with
// short waits and no discovery, raw requests from a client of our own
// choosing (with or without a certificate), and waits for events.
// Test-only; the library never includes it.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lan_http/peer_client.h"
#include "lan_service/lan_service.h"
#include "testing/temp_dir.h"

namespace qm::lan::fixtures {

inline LanTimings short_timings() {
  LanTimings t;
  t.approval_wait = std::chrono::milliseconds(1500);
  t.offer_wait = std::chrono::milliseconds(4000);
  t.answer_margin = std::chrono::milliseconds(2000);
  t.grace = std::chrono::milliseconds(300);
  return t;
}

// One device on 127.0.0.1 with a port of the system's choosing and its own
// data directory. Discovery stays off: nothing leaves loopback.
struct LoopbackPeer {
  using Tweak = std::function<void(LanServiceOptions&)>;
  explicit LoopbackPeer(std::string alias, LanTimings timings = short_timings(), std::uint16_t port = 0)
      : LoopbackPeer(std::make_shared<qm::test::TempDir>(), std::move(alias), timings, port) {}
  LoopbackPeer(std::string alias, const Tweak& tweak)
      : LoopbackPeer(std::make_shared<qm::test::TempDir>(), std::move(alias), short_timings(), 0, tweak) {}
  LoopbackPeer(std::shared_ptr<qm::test::TempDir> data, std::string alias, LanTimings timings, std::uint16_t port,
               const Tweak& tweak = {})
      : dir(std::move(data)) {
    LanServiceConfig config;
    config.alias = std::move(alias);
    // The store and identity in a folder of their own: received files may
    // never land beside them.
    config.data_dir = dir->path() / "store";
    std::filesystem::create_directories(config.data_dir);
    config.receive_dir = dir->path();
    config.port = port;
    config.discoverable = false;
    LanServiceOptions options;
    options.timings = timings;
    options.bind_address = "127.0.0.1";
    options.interfaces = [] { return LanResult<std::vector<LocalInterface>>(std::vector<LocalInterface>{}); };
    if (tweak) tweak(options);
    auto opened = LanService::open(config, options);
    if (!opened) ADD_FAILURE() << opened.error().display();
    service = *opened;
    events.emplace(service->subscribe());
    LanStatus started = service->start();
    if (!started) ADD_FAILURE() << started.error().display();
  }

  Endpoint address() const { return *service->local_address(); }
  const std::string& fp() const { return service->fingerprint(); }

  // The next event of `kind` within `timeout`; other kinds are skipped.
  std::optional<LanEvent> wait_for(LanEventKind kind, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::optional<LanEvent> e = events->next(std::max(left, std::chrono::milliseconds(1)));
      if (e && e->kind == kind) return e;
    }
    return std::nullopt;
  }

  std::shared_ptr<qm::test::TempDir> dir;
  std::shared_ptr<LanService> service;
  std::optional<EventChannel::Receiver> events;
};

// Waits on this thread for one of the service's awaitables, run on an
// io_context of its own (the service's exchanges with peers still run on
// the service's).
template <class T>
T awaited(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::future<T> answer = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return answer.get();
}

// Runs one request to completion on an io_context of its own.
inline LanResult<PeerResponse> request(PeerRequest r) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, peer_request(std::move(r)), boost::asio::use_future);
  io.run();
  return answer.get();
}

// A POST from a client that presents `identity` (none: no certificate, as
// a LocalSend v2 sender) to `peer`.
inline PeerRequest post(const Endpoint& peer, std::string target, std::string body, const DeviceIdentity* identity) {
  PeerRequest r;
  r.post = true;
  r.peer = peer;
  r.target = std::move(target);
  r.body = std::move(body);
  r.identity = identity;
  r.deadline = std::chrono::seconds(10);
  return r;
}

}  // namespace qm::lan::fixtures
