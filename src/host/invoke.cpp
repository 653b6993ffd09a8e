/*
 * Turns the outcome of a page's call into one answer frame. A Responder owns the call's id and
 * sink; resolve and reject share an answered flag, so the first one wins and later ones do
 * nothing. Destroying or overwriting an unanswered responder rejects the call, so the page is not
 * left waiting.
 */
#include "host/invoke.h"

#include <spdlog/spdlog.h>

#include "base/message_keys.h"

namespace qm::host {

struct Responder::Shared {
  std::string id;
  FrameSink sink;
  bool answered = false;
};

Responder::Responder(std::string id_text, FrameSink sink) : shared_(std::make_unique<Shared>()) {
  shared_->id = std::move(id_text);
  shared_->sink = std::move(sink);
}

Responder::Responder(std::int64_t id, FrameSink sink) : Responder(std::to_string(id), std::move(sink)) {}

Responder::Responder() = default;
Responder::Responder(Responder&& other) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held until now would lose its responder here, so it is rejected before the new
    // state replaces it.
    if (shared_ && !shared_->answered) reject(keys::kCommandDropped);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Responder::~Responder() {
  if (shared_ && !shared_->answered) {
    spdlog::warn("call {} ended without an answer", shared_->id);
    reject(keys::kCommandDropped);
  }
}

void Responder::resolve(const OutgoingJson& value) {
  if (!shared_ || shared_->answered) return;
  // Set before the sink runs, so a sink that throws or calls back cannot cause a second answer.
  shared_->answered = true;
  if (shared_->sink) shared_->sink(ok_frame(shared_->id, value));
}

void Responder::reject(const std::string& text) {
  if (!shared_ || shared_->answered) return;
  shared_->answered = true;
  if (shared_->sink) shared_->sink(error_frame(shared_->id, text));
}

void Responder::answer(const Result<OutgoingJson>& result) {
  if (result) {
    resolve(*result);
  } else {
    // The detail goes only to the log; the page gets the error's text().
    if (!result.error().detail.empty()) spdlog::info("command failed: {}", result.error().describe());
    reject(result.error().text());
  }
}

// An empty or moved-from responder has no call left to answer, so it reports true.
bool Responder::answered() const { return !shared_ || shared_->answered; }

// The frame's own members are written in name order, as a Json object
// would; the value goes in as it is, so its member order survives.
std::string ok_frame(std::string_view id_text, const OutgoingJson& value) {
  // The id is already JSON text: 7 gives {"id":7,...}, and a string id brings its own quotes.
  std::string frame = "{\"id\":";
  frame += id_text;
  frame += ",\"ok\":true,\"value\":";
  value.append_to(frame);
  frame += '}';
  return frame;
}

std::string error_frame(std::string_view id_text, const std::string& text) {
  std::string frame = "{\"error\":";
  frame += dump_json(Json(text));
  frame += ",\"id\":";
  frame += id_text;
  frame += ",\"ok\":false}";
  return frame;
}

std::string event_frame(const std::string& event, const OutgoingJson& payload) {
  return "{\"event\":" + dump_json(Json(event)) + ",\"payload\":" + payload.dump() + "}";
}

}  // namespace qm::host
