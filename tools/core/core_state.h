#pragma once

// What the running core shares between its inbounds and its controller. Lives
// for the whole run on the io_context thread; nothing here is locked.

#include <boost/asio/thread_pool.hpp>

#include "behaviour.h"
#include "config.h"
#include "connections.h"
#include "router.h"

namespace qm::core {

struct CoreState {
  CoreState(CoreConfig c, RunBehaviour b)
      : config(std::move(c)), behaviour(std::move(b)), router(config, behaviour.outbounds) {}

  CoreConfig config;
  RunBehaviour behaviour;
  Router router;
  ConnectionTable connections;
  // Where the owning process of an inbound connection is looked up: the
  // search reads every process's descriptors, and on the io thread it would
  // hold up every other session (four egress probes took half a second
  // each on a busy machine). Null: looked up in place.
  boost::asio::thread_pool* lookups = nullptr;
};

}  // namespace qm::core
