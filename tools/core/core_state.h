#pragma once

// What the running core shares between its inbounds and its controller. Lives
// for the whole run on the io_context thread; nothing here is locked.

#include "behaviour.h"
#include "config.h"
#include "connections.h"
#include "process_lookup.h"
#include "router.h"

namespace qm::core {

struct CoreState {
  CoreState(CoreConfig c, RunBehaviour b)
      : config(std::move(c)), behaviour(std::move(b)), router(config, behaviour.outbounds) {}

  CoreConfig config;
  RunBehaviour behaviour;
  Router router;
  ConnectionTable connections;
  ProcessLookup processes;
};

}  // namespace qm::core
