/*
 * Sends one file to a LAN receiver over HTTP and can cancel a session on it. An upload first stats
 * and hashes the file, then offers it; the reply supplies the session id and token that the
 * offset, upload and progress requests carry in their query. The transfer then runs in attempts,
 * each asking how much the receiver holds and sending the rest, while an optional poller reports
 * progress over a connection of its own. Calls on the local file are handed to the job's blocking
 * executor, and failures come back as LanStatus or LanResult values.
 */
#include "lan_service/upload_client.h"

#include <fcntl.h>
#include <sys/stat.h>


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/percent.h"
#include "base/run_on.h"
#include "base/utf8.h"
#include "lan_service/file_digest.h"
#include "lan_service/routes.h"
#include "lan_service/uuid.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace qm::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Names one file within one session. The file id is chosen here before the offer; the other two
// stay blank until the receiver replies, so file_query is only useful after that.
struct Accepted {
  std::string session_id;
  std::string file_id;
  std::string token;
};

// Values from the receiver travel escaped: they stay one query value each.
std::string escaped(std::string_view text) { return percent_encode(text, percent_sets::kUnreserved); }

std::string file_query(const Accepted& a) {
  return "?sessionId=" + escaped(a.session_id) + "&fileId=" + escaped(a.file_id) + "&token=" + escaped(a.token);
}

// 4xx and 5xx are failures whatever their body; otherwise the body must be
// an UploadAck.
LanResult<std::uint64_t> judge_ack(const LanResult<PeerResponse>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 400 && answer->status <= 599) {
    return status_fail(answer->status);
  }
  ReadResult<UploadAck> ack = read_upload_ack(answer->body, Trailing::kRefuse);
  if (!ack) return lan_fail(LanErrorKind::kHttp, ack.error.reason);
  return ack.value->received;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// A connection that is opened again when the last one can no longer be used.
class Link {
 public:
  Link(const PeerTarget& target, std::chrono::milliseconds limit) : target_(target), limit_(limit) {}

  // The pointer stays owned by the Link and is good until a later call replaces the connection.
  // The old connection is dropped before opening, so after a failed open the next call simply
  // tries again.
  asio::awaitable<LanResult<PeerConnection*>> get() {
    if (connection_ && connection_->usable()) co_return connection_.get();
    connection_.reset();
    LanResult<std::unique_ptr<PeerConnection>> opened = co_await PeerConnection::open(target_, limit_);
    if (!opened) co_return std::unexpected(opened.error());
    connection_ = std::move(*opened);
    co_return connection_.get();
  }

 private:
  PeerTarget target_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<PeerConnection> connection_;
};

asio::awaitable<LanResult<std::uint64_t>> offset_query(Link& link, const Accepted& accepted,
                                                       std::chrono::milliseconds limit) {
  LanResult<PeerConnection*> connection = co_await link.get();
  if (!connection) co_return std::unexpected(connection.error());
  LanResult<PeerResponse> answer =
      co_await (*connection)->request(true, std::string(kOffsetPath) + file_query(accepted), "", "", limit);
  co_return judge_ack(answer);
}

// Never ends by itself: the attempts' end stops it.
asio::awaitable<void> progress_poller(const UploadJob& job, const Accepted& accepted, std::uint64_t size) {
  // A separate connection, because the attempts' link is busy with the upload while polling goes
  // on.
  Link link(job.target, job.timings.request_limit);
  ProgressReporter reporter(job.progress, job.task_id, size);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    LanResult<std::uint64_t> received = co_await offset_query(link, accepted, job.timings.poll_limit);
    // A failed query is passed over and the next tick tries again. The count is capped so progress
    // cannot exceed the file size.
    if (received) reporter.report(std::min(*received, size));
    // Missed ticks are skipped, never made up.
    next += job.timings.poll_period;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += job.timings.poll_period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Succeeds once an answer covers the whole size. A short acknowledgement counts as a failed
// attempt, just as an error does, and the next round asks for the offset anew.
asio::awaitable<LanStatus> attempts(const UploadJob& job, Link& link, const Accepted& accepted, std::uint64_t size) {
  const UploadClientTimings& t = job.timings;
  for (unsigned counter = 0;;) {
    // Where to go on: what the receiver holds; any failure there means 0.
    LanResult<std::uint64_t> held = co_await offset_query(link, accepted, t.request_limit);
    std::uint64_t offset = held ? *held : 0;
    LanResult<std::uint64_t> answer = std::unexpected(LanError{LanErrorKind::kIo, {}, {}, {}});
    // Opened afresh for each attempt. FileBody gets only the raw descriptor, so fd must stay in
    // scope until the upload has been awaited.
    platform::UniqueFd fd(co_await run_on(job.blocking, [&] { return ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) {
      answer = lan_fail(LanErrorKind::kIo, std::error_code(errno, std::system_category()).message());
    } else {
      LanResult<PeerConnection*> connection = co_await link.get();
      if (!connection) {
        answer = std::unexpected(connection.error());
      } else {
        // Everything held already: an empty upload at that offset makes the
        // receiver verify and move the file.
        std::uint64_t length = offset < size ? size - offset : 0;
        std::string target =
            std::string(kV2Base) + "/upload" + file_query(accepted) + "&offset=" + std::to_string(offset);
        // The answer comes after the receiver has read the file back for its
        // digest: allow for that beyond the idle limit.
        auto verify = std::chrono::milliseconds(size / (20 * 1024));
        LanResult<PeerResponse> sent = co_await (*connection)->upload(
            target, FileBody{fd.get(), offset, length, t.piece, job.blocking}, t.idle, t.idle + verify);
        // A LocalSend v2 receiver answers a stored file with a bare 200.
        if (sent && sent->status == 200 && sent->body.empty()) {
          // Such an answer has no count to parse, so it is taken as the full size and passes the
          // check below.
          answer = size;
        } else {
          answer = judge_ack(sent);
        }
      }
    }
    if (answer && *answer >= size) co_return LanStatus{};
    ++counter;
    // With retries at 3 there are up to four attempts, with pauses of one, two and three retry
    // steps between them. The last error is returned, or kUnfinishedText if the last answer was
    // merely short.
    if (counter > t.retries) {
      if (!answer) co_return std::unexpected(answer.error());
      co_return lan_fail(LanErrorKind::kProtocol, std::string(kUnfinishedText));
    }
    co_await pause_for(t.retry_step * counter);
  }
}

}  // namespace

asio::awaitable<LanStatus> lan_upload_client(UploadJob job) {
  struct stat info {};
  // errno belongs to the thread that made the call, so it is read inside the lambda.
  int stat_error = co_await run_on(job.blocking, [&] { return ::stat(job.path.c_str(), &info) == 0 ? 0 : errno; });
  if (stat_error != 0) {
    co_return lan_fail(LanErrorKind::kIo, std::error_code(stat_error, std::system_category()).message());
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  std::string name = job.path.filename().string();
  // A path ending in a slash has an empty filename. The name goes into the JSON offer, hence the
  // UTF-8 check.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    co_return lan_fail(LanErrorKind::kInvalidPath, lossy_utf8(job.path.string()));
  }
  LanResult<std::string> digest = co_await run_on(job.blocking, [&] { return file_sha256(job.path); });
  if (!digest) co_return std::unexpected(digest.error());

  Accepted accepted{{}, platform::random_uuid(), {}};
  PrepareUploadRequest offer;
  offer.info = job.local;
  offer.files[accepted.file_id] =
      FileDto{accepted.file_id, name, size, "application/octet-stream", *digest, std::nullopt, std::nullopt};

  Link link(job.target, job.timings.request_limit);
  LanResult<PeerConnection*> connection = co_await link.get();
  if (!connection) co_return std::unexpected(connection.error());
  LanResult<PeerResponse> answer =
      co_await (*connection)->request(true, std::string(kV2Base) + "/prepare-upload", write_json(offer),
                                      "application/json", job.timings.offer_wait);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status >= 400 && answer->status <= 599) {
    co_return status_fail(answer->status);
  }
  ReadResult<PrepareUploadResponse> reply = read_prepare_upload_response(answer->body, Trailing::kRefuse);
  if (!reply) co_return lan_fail(LanErrorKind::kHttp, reply.error.reason);
  // The reply is keyed by the file id sent in the offer; without a token for it no upload can be
  // made.
  auto token = reply.value->files.find(accepted.file_id);
  if (token == reply.value->files.end()) co_return lan_fail(LanErrorKind::kProtocol, std::string(kNoTokenText));
  accepted.session_id = reply.value->session_id;
  accepted.token = token->second;
  // Called before any file data is sent, so the caller already has the id that
  // lan_cancel_upload_session needs while the upload runs.
  if (job.on_accepted) job.on_accepted(accepted.session_id);

  LanStatus result;
  if (job.progress) {
    // The first side to finish cancels the other. As the poller loops forever, the result is the
    // attempts' one, at index 0. Both borrow job and accepted from this frame, which outlives them
    // because the operator waits for both.
    auto raced = co_await (attempts(job, link, accepted, size) || progress_poller(job, accepted, size));
    result = std::get<0>(std::move(raced));
  } else {
    result = co_await attempts(job, link, accepted, size);
  }
  // The poller may be stopped before it sees the last bytes, so completion is reported here, on
  // success only.
  if (result && job.progress) job.progress->send(progress_update(job.task_id, size, size));
  co_return result;
}

asio::awaitable<LanStatus> lan_cancel_upload_session(PeerTarget target, std::string session_id,
                                                     std::chrono::milliseconds limit) {
  Link link(target, limit);
  LanResult<PeerConnection*> connection = co_await link.get();
  if (!connection) co_return std::unexpected(connection.error());
  LanResult<PeerResponse> answer = co_await (*connection)->request(
      true, std::string(kV2Base) + "/cancel?sessionId=" + escaped(session_id), "", "", limit);
  if (!answer) co_return std::unexpected(answer.error());
  // Stricter than judge_ack: any status but 200 is a failure here.
  if (answer->status != 200) co_return status_fail(answer->status);
  co_return LanStatus{};
}

}  // namespace qm::lan
