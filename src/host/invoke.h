#pragma once

// One call from a page: the command name, its argument object, the calling
// window and a one-shot responder. Every call gets exactly one answer: the
// responder answers "native.commandDropped" itself when it is destroyed
// without having answered (a handler that threw, a task that was cancelled).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qm::host {

class StateStore;
class App;

// Where an answer frame goes: a WebSocket connection or a web view reply.
// Must be safe to call from any thread.
using FrameSink = std::function<void(std::string frame)>;

class Responder {
 public:
  Responder();
  Responder(std::int64_t id, FrameSink sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const OutgoingJson& value);
  void reject(const std::string& text);
  void answer(const Result<OutgoingJson>& result);
  bool answered() const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The response frames of the bridge protocol.
std::string ok_frame(std::int64_t id, const OutgoingJson& value);
std::string error_frame(std::int64_t id, const std::string& text);
std::string event_frame(const std::string& event, const OutgoingJson& payload);

struct Invoke {
  std::string cmd;
  Json args = Json::object();
  std::string window;  // label of the calling window
  Responder responder;
  std::shared_ptr<const StateStore> state;
  App* app = nullptr;  // the application handle, for commands that take it
};

}  // namespace qm::host
