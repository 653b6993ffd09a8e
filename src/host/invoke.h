#pragma once

// One call from a page: the command name, its argument object, the calling
// window and a one-shot responder. Every call gets exactly one answer: the
// responder answers "native.commandDropped" itself when it is destroyed
// without having answered (a handler that threw, a task that was cancelled).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::host {

class StateStore;
class App;
class Runtime;

// Where an answer frame goes: a WebSocket connection or a web view reply.
// Must be safe to call from any thread.
using FrameSink = std::function<void(std::string frame)>;

// The id of a call as the page sent it: the JSON text of a number or a
// string, checked by read_frame_id (json.h), echoed byte for byte.
class Responder {
 public:
  Responder();
  Responder(std::string id_text, FrameSink sink);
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

// The response frames of the bridge protocol; `id_text` is put in as it is.
std::string ok_frame(std::string_view id_text, const OutgoingJson& value);
std::string error_frame(std::string_view id_text, const std::string& text);
std::string event_frame(const std::string& event, const OutgoingJson& payload);

// Frames larger than this are large: a transport reads them off its I/O
// thread, and the call they carry has its arguments freed on the blocking
// pool (command_table.h release_arguments), since tearing down millions
// of values takes about as long as reading them. Each holds at most one
// value per kLargeFrameBytesPerValue bytes of its text, which bounds the
// tree to a few times the frame's size, or kLargeFrameMinValues, whichever
// is more: a list of short names (a user's rule set of a published domain
// list, some 20 bytes a name) is one value per few bytes, and the stored
// rule sets (at most 1.75 MiB of JSON) never hold more values than that
// however they are written. A frame under 32 MiB may so cost more than a
// few times its size (a list of numbers some 16 bytes for every 2), but
// never more than the largest frame (bridge_server.h kMaxFrameBytes) may:
// the floor is half the values that one may hold at one per
// kLargeFrameBytesPerValue, and one large frame is read at a time.
inline constexpr std::size_t kLargeFrameBytes = 64u << 10;
inline constexpr std::size_t kLargeFrameBytesPerValue = 32;
inline constexpr std::size_t kLargeFrameMinValues = 1u << 20;

// The most values a large frame of `frame_bytes` bytes may hold.
constexpr std::size_t large_frame_max_values(std::size_t frame_bytes) {
  return std::max(frame_bytes / kLargeFrameBytesPerValue, kLargeFrameMinValues);
}

struct Invoke {
  std::string cmd;
  Json args = Json::object();
  std::string window;  // label of the calling window
  std::uint64_t page = 0;  // which page of it (events.h PageId)
  bool large_frame = false;  // carried by a frame over kLargeFrameBytes
  Responder responder;
  std::shared_ptr<const StateStore> state;
  App* app = nullptr;  // the application handle, for commands that take it
  Runtime* runtime = nullptr;  // set by the command table before the body runs
};

}  // namespace qm::host
