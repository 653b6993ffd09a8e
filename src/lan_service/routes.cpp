/*
 * Answers the HTTP requests that other devices send: device information, pairing, sync, texts and
 * file transfers. build_routes ties each path to a handler that holds the shared server state. The
 * handlers with a JSON body parse it, replace the fingerprint it claims with the one from the
 * connection and check the result; those that need consent then await a callback before they act.
 * Store calls run on the blocking executor, and file data is left to the transfers object. Texts
 * in progress are shared between requests under a mutex.
 */
#include "lan_service/routes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_on.h"
#include "lan_base/text_messages.h"
#include "lan_service/save_paths.h"
#include "lan_service/uuid.h"
#include "platform/random.h"

namespace qm::lan {

namespace asio = boost::asio;

// The sender cannot choose its own fingerprint: what the JSON claimed is overwritten by what the
// connection showed. Without a peer certificate the field ends up empty, which the checks below
// take as "not identified".
DeviceInfo with_peer_fingerprint(DeviceInfo info, const std::optional<std::string>& fingerprint) {
  info.fingerprint = fingerprint.value_or("");
  return info;
}

namespace {

using State = std::shared_ptr<ServerState>;

// Counts bytes, not characters, and a text of exactly the limit still passes.
bool identity_too_long(const DeviceInfo& info) {
  return info.alias.size() > kMaxIdentityBytes || info.fingerprint.size() > kMaxIdentityBytes;
}

// Own routes: a certificate is required and both texts bounded.
bool bad_own_identity(const DeviceInfo& info) { return info.fingerprint.empty() || identity_too_long(info); }

// The reported port is the one the device says it listens on, not the source port of this
// connection. A request from port 49152 whose info names 53317 is reported with 53317; with no
// port named, the default is used. Devices without a fingerprint are not reported.
void report_seen(const ServerState& state, const DeviceInfo& info, const Endpoint& remote) {
  if (info.fingerprint.empty() || !state.report) return;
  state.report(DeviceReport{info, Endpoint{remote.ip, info.port.value_or(kDefaultPort)}});
}

HttpResponse local_info(const ServerState& state) { return json_response(write_json(state.local_info)); }

// Call only after ruling out kAccepted, which would come out as 403 like any other outcome but
// kBusy.
unsigned refusal(ApprovalOutcome outcome) { return outcome == ApprovalOutcome::kBusy ? 429 : 403; }

// Needs no certificate. A sender without one, or with an overlong identity, goes unreported but
// still gets this device's info.
asio::awaitable<HttpResponse> serve_register(State state, HttpRequest& request) {
  ReadResult<DeviceInfo> body = read_device_info(request.body, Trailing::kIgnore);
  if (!body) co_return json_rejection(body.error);
  DeviceInfo info = with_peer_fingerprint(std::move(*body.value), request.peer_fingerprint);
  if (!identity_too_long(info)) report_seen(*state, info, request.remote);
  co_return local_info(*state);
}

// The identity is checked before the device is reported or the user asked, so an unidentified
// sender causes neither. The handler itself writes nothing to the store.
asio::awaitable<HttpResponse> serve_pair(State state, HttpRequest& request) {
  ReadResult<DeviceInfo> body = read_device_info(request.body, Trailing::kIgnore);
  if (!body) co_return json_rejection(body.error);
  DeviceInfo info = with_peer_fingerprint(std::move(*body.value), request.peer_fingerprint);
  if (bad_own_identity(info)) co_return status_only(400);
  report_seen(*state, info, request.remote);
  ApprovalOutcome outcome = co_await state->callbacks->pair_approval(info, request.remote.ip);
  if (outcome != ApprovalOutcome::kAccepted) co_return status_only(refusal(outcome));
  co_return local_info(*state);
}

// A paired device that unpaired this one: the pairing ends on both sides.
// Anyone else is answered the same and changes nothing.
asio::awaitable<HttpResponse> serve_unpair(State state, HttpRequest& request) {
  ReadResult<DeviceInfo> body = read_device_info(request.body, Trailing::kIgnore);
  if (!body) co_return json_rejection(body.error);
  DeviceInfo info = with_peer_fingerprint(std::move(*body.value), request.peer_fingerprint);
  if (bad_own_identity(info)) co_return status_only(400);
  report_seen(*state, info, request.remote);
  // The lambda may refer to locals because they live in the coroutine's frame, which stays in
  // place while this waits.
  unsigned status = co_await run_on(state->blocking, [&]() -> unsigned {
    LanResult<bool> trusted = state->store->is_trusted(info.fingerprint);
    // Two questions in one value: whether the lookup worked, and then whether the device is
    // trusted. A repeated unpair finds no trust and gets 200.
    if (!trusted) return 500;
    if (*trusted) {
      // Trust is removed before anyone is told, so a failed removal gives 500 and no notice of an
      // unpairing that did not happen.
      if (!state->store->untrust(info.fingerprint)) return 500;
      if (state->unpaired) state->unpaired(info.fingerprint);
    }
    return 200;
  });
  co_return status_only(status);
}

asio::awaitable<HttpResponse> serve_sync(State state, HttpRequest& request) {
  ReadResult<SyncRequest> body = read_sync_request(request.body, Trailing::kIgnore);
  if (!body) co_return json_rejection(body.error);
  DeviceInfo info = with_peer_fingerprint(std::move(body.value->info), request.peer_fingerprint);
  if (bad_own_identity(info)) co_return status_only(400);
  report_seen(*state, info, request.remote);
  // The payload comes with the decision and leaves this device only if the outcome is kAccepted.
  SyncOutcome outcome = co_await state->callbacks->sync_approval(info, request.remote.ip);
  if (outcome.outcome != ApprovalOutcome::kAccepted) co_return status_only(refusal(outcome.outcome));
  co_return json_response(write_json(SyncResponse{std::move(outcome.payload)}));
}

// Takes the message id into the texts in progress, or answers false: the
// id is there already, or as many texts of its kind are (texts of paired
// devices are decided without asking and have places of their own, so that
// strangers waiting for the user never hold them up).
bool start_text(ServerState& state, const std::string& id, Sender sender) {
  // Held over both the checks and the insert, so two requests with the same id cannot both get in.
  std::lock_guard lock(state.texts_mutex);
  if (state.pending_texts.contains(id)) return false;
  std::size_t same_kind = 0;
  // Adds one for each entry of the same kind. If unpaired senders fill all their places, another
  // unpaired text is refused while a paired one still fits.
  for (const auto& [other, kind] : state.pending_texts) same_kind += kind == sender;
  if (same_kind >= kMaxPendingTexts) return false;
  state.pending_texts.emplace(id, sender);
  return true;
}

// Removes a message id from the texts in progress however its request ends.
class TextGuard {
 public:
  // Create it only after start_text returned true; otherwise it would remove an id that belongs to
  // another request. The state must outlive the guard, which the handler's shared pointer ensures.
  TextGuard(ServerState& state, std::string id) : state_(state), id_(std::move(id)) {}
  ~TextGuard() {
    std::lock_guard lock(state_.texts_mutex);
    state_.pending_texts.erase(id_);
  }
  // A copy would erase the id a second time, perhaps after a new request had taken it.
  TextGuard(const TextGuard&) = delete;
  TextGuard& operator=(const TextGuard&) = delete;

 private:
  ServerState& state_;
  std::string id_;
};

// The checks run from settled to costly: known texts, stored bytes and quota, a place among the
// texts in progress, the user's decision, and last the store. Each refusal returns before the
// later steps have any effect.
asio::awaitable<HttpResponse> serve_message(State state, HttpRequest& request) {
  ReadResult<TextRequest> body = read_text_request(request.body, Trailing::kIgnore);
  if (!body) co_return json_rejection(body.error);
  TextRequest& message = *body.value;
  DeviceInfo info = with_peer_fingerprint(std::move(message.info), request.peer_fingerprint);
  if (!is_valid_text_message(message.text) || !is_uuid_text(message.id) || bad_own_identity(info)) {
    co_return status_only(400);
  }
  // Whether the text came before, and the peer's share of this device: a
  // flood is refused before anyone is asked or anything is stored.
  struct Earlier {
    // Three cases besides an error: no value for a text not seen before, true for one answered
    // with 200, false for one answered with 409.
    LanResult<std::optional<bool>> seen;
    // These defaults remain only when the text is known or its lookup failed, and in both cases
    // the handler returns before reading them.
    LanResult<std::uint64_t> stored = 0;
    LanResult<bool> paired = false;
  };
  Earlier looked = co_await run_on(state->blocking, [&] {
    Earlier e{state->store->received_text(message.id, info.fingerprint, message.text)};
    if (e.seen && !*e.seen) {
      e.stored = state->store->received_text_bytes(info.fingerprint);
      e.paired = state->store->is_trusted(info.fingerprint);
    }
    return e;
  });
  LanResult<std::optional<bool>>& earlier = looked.seen;
  if (!earlier) co_return status_only(500);
  // A text that is known already is settled here, so a sender that lost the first answer can send
  // again without the user being asked twice.
  if (*earlier) co_return status_only(**earlier ? 200 : 409);
  LanResult<std::uint64_t>& stored = looked.stored;
  if (!stored || !looked.paired) co_return status_only(500);
  const Sender sender = *looked.paired ? Sender::kPaired : Sender::kUnpaired;
  // Reaching the limit exactly is allowed: were it 1000 with 900 stored, 100 bytes would pass and
  // 101 would not. The quota is consulted only when the storage check passes, so a text refused
  // for space never reaches it.
  if (*stored + message.text.size() > kStoredTextBytesPerPeer ||
      !state->text_quota.admit(info.fingerprint, sender, message.text.size(), TextQuota::Clock::now())) {
    co_return status_only(429);
  }
  if (!start_text(*state, message.id, sender)) co_return status_only(429);
  // From here on each way out, including cancellation during the wait for the user, frees the id.
  TextGuard guard(*state, message.id);
  // The text is presented as an offer of a single file with its content inline, so the same
  // decision callback serves texts and files. The message id doubles as file id and request id.
  FileDto file{message.id, std::string(kTextFileName), message.text.size(), std::string(kTextFileType),
               std::nullopt, message.text, std::nullopt};
  std::map<std::string, FileDto> offer{{message.id, std::move(file)}};
  IncomingOutcome outcome = co_await state->callbacks->incoming_decision(message.id, info, offer, request.remote.ip);
  if (outcome.outcome != ApprovalOutcome::kAccepted) co_return status_only(refusal(outcome.outcome));
  // An accepted text is stored and told of even when a stop comes meanwhile.
  co_await asio::this_coro::throw_if_cancelled(false);
  HistoryRecord record = text_history_record(message.id, "receive", info.alias, message.text, unix_now());
  record.peer_fingerprint = info.fingerprint;
  LanResult<bool> inserted =
      co_await run_on(state->blocking, [&] { return state->store->insert_text(record, info.fingerprint); });
  if (!inserted) co_return status_only(500);
  // Only a new record is announced. If the store inserted nothing, the sender still gets 200 but
  // no second event goes out.
  if (*inserted) state->events.send(LanEvent{LanEventKind::kText, std::move(record)});
  co_return status_only(200);
}

asio::awaitable<HttpResponse> serve_prepare_upload(State state, HttpRequest& request) {
  ReadResult<PrepareUploadRequest> body = read_prepare_upload_request(request.body, Trailing::kIgnore);
  if (!body) co_return json_rejection(body.error);
  PrepareUploadRequest& offer = *body.value;
  DeviceInfo info = with_peer_fingerprint(std::move(offer.info), request.peer_fingerprint);
  // A name that could never be saved is refused before anyone is asked:
  // the user never sees, nor accepts, an offer that can only fail.
  for (const auto& [id, file] : offer.files) {
    // One bad entry refuses the whole offer. The file type used for texts is refused too, as texts
    // have a route of their own.
    if (file.file_type == kTextFileType || !check_incoming_file_name(file.file_name)) co_return status_only(400);
  }
  // Unlike the own routes, this one accepts senders without a certificate and bounds only the
  // lengths.
  if (identity_too_long(info)) co_return status_only(400);
  report_seen(*state, info, request.remote);
  // Without a receiver no file could be taken: refuse before asking anyone.
  if (!state->transfers) co_return status_only(403);
  // Made before the decision, so the question to the user and the session opened afterwards carry
  // the same id.
  std::string session_id = platform::random_uuid();
  // The rest of a transfer the user accepted already is not asked again.
  if (state->callbacks->accept_incoming.load()) {
    // With incoming transfers switched off, even a resumable offer goes through the decision
    // below. The same happens when no earlier directory is found.
    if (std::optional<std::filesystem::path> resume = state->transfers->resume_directory(info, offer.files)) {
      co_return co_await state->transfers->open_session(session_id, info, offer.files, *resume);
    }
  }
  IncomingOutcome outcome = co_await state->callbacks->incoming_decision(session_id, info, offer.files, request.remote.ip);
  if (outcome.outcome != ApprovalOutcome::kAccepted) co_return status_only(refusal(outcome.outcome));
  co_return co_await state->transfers->open_session(session_id, info, offer.files, outcome.directory);
}

Route json_route(std::string path, std::size_t limit, State state,
                 asio::awaitable<HttpResponse> (*serve)(State, HttpRequest&)) {
  Route route;
  route.method = Method::kPost;
  route.path = std::move(path);
  route.body = Route::Body::kJson;
  route.limit = limit;
  // This lambda is no coroutine: it passes a copy of the state to one, which then keeps the state
  // alive by itself. The request is passed by reference and must outlive the answer.
  route.handler = [state, serve](HttpRequest& request) { return serve(state, request); };
  return route;
}

// Leaves the body kind and limit at the defaults of Route.
Route plain_route(Method method, std::string path, Handler handler) {
  Route route;
  route.method = method;
  route.path = std::move(path);
  route.handler = std::move(handler);
  return route;
}

}  // namespace

std::vector<Route> build_routes(State state) {
  std::string base(kV2Base);
  std::vector<Route> routes;
  routes.push_back(json_route("/api/quenmoor/v1/messages", kMessageBodyLimit, state, serve_message));
  routes.push_back(json_route(base + "/prepare-upload", kDefaultBodyLimit, state, serve_prepare_upload));
  Route upload;
  upload.method = Method::kPost;
  upload.path = base + "/upload";
  upload.body = Route::Body::kStream;
  // A coroutine lambda reads its captures from the lambda object, so the route must stay alive
  // while a request runs. The same holds for the other coroutine lambdas below.
  upload.stream_handler = [state](HttpRequest& request, BodyReader& body) -> asio::awaitable<HttpResponse> {
    if (!state->transfers) co_return status_only(409);
    co_return co_await state->transfers->upload(request, body);
  };
  routes.push_back(std::move(upload));
  routes.push_back(plain_route(Method::kPost, "/api/quenmoor/v1/upload-offset",
                               [state](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                                 if (!state->transfers) co_return status_only(409);
                                 co_return co_await state->transfers->upload_offset(request);
                               }));
  routes.push_back(plain_route(Method::kPost, base + "/cancel",
                               [state](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                                 // Without a receiver there is nothing to cancel, so the request
                                 // counts as done, whereas the upload routes answer 409.
                                 if (!state->transfers) co_return status_only(200);
                                 co_return co_await state->transfers->cancel(request);
                               }));
  routes.push_back(json_route(base + "/register", kDefaultBodyLimit, state, serve_register));
  routes.push_back(json_route("/api/quenmoor/v1/pair", kDefaultBodyLimit, state, serve_pair));
  routes.push_back(json_route("/api/quenmoor/v1/sync", kDefaultBodyLimit, state, serve_sync));
  routes.push_back(json_route("/api/quenmoor/v1/unpair", kDefaultBodyLimit, state, serve_unpair));
  routes.push_back(plain_route(Method::kGet, base + "/info", [state](HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return local_info(*state);
  }));
  return routes;
}

}  // namespace qm::lan
