// The sending side as the user drives it: one job per file, each with its
// own task id, record and cancel token, run one after another; pausing,
// resuming and cancelling by task id.

#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "base/run_on.h"
#include "base/utf8.h"
#include "lan_service/lan_service.h"
#include "lan_service/uuid.h"
#include "platform/random.h"

namespace qm::lan {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kNotRunningText = "no transfer runs under this id";
constexpr std::string_view kNotPausedText = "no paused transfer under this id";
// A cancelled upload lets go of its connection at its next step; this only
// bounds the wait should one not.
constexpr std::chrono::seconds kLetGoWait{30};

std::string record_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "file";
  return name;
}

// A device recorded at the unspecified address is this computer.
std::string send_address(const std::string& address) {
  if (address == "0.0.0.0" || address == "::") return "127.0.0.1";
  return address;
}

TransferRecord send_record(const std::string& task_id, const PeerDevice& device, const std::string& file_name,
                           std::uint64_t size, const std::string& save_path, TransferState state) {
  return TransferRecord{task_id, TransferDirection::kSend, device.alias, device.fingerprint,
                        file_name, size,                   state,        save_path};
}

}  // namespace

PeerTarget LanService::upload_target(const PeerDevice& device) {
  PeerTarget target;
  target.peer = Endpoint{send_address(device.address), device.port};
  target.tls = config_.protocol == PeerProtocol::kHttps;
  if (target.tls) target.expected_fingerprint = device.fingerprint;
  target.identity = &identity_;
  target.connect_timeout = options_.timings.peer_connect;
  return target;
}

asio::awaitable<LanStatus> LanService::send_job(std::string task_id, PeerDevice device, fs::path path,
                                                bool resuming) {
  UploadJob job;
  job.target = upload_target(device);
  auto session = std::make_shared<std::string>();
  const PeerTarget target = job.target;
  job.local = local_device();
  job.path = path;
  job.progress = tasks_;
  job.task_id = task_id;
  job.timings = options_.upload;
  job.blocking = blocking();

  std::string file_name = record_file_name(path);
  std::error_code ec;
  std::uint64_t size = 0;
  fs::path canonical;
  co_await run_on(blocking(), [&] {
    size = fs::file_size(path, ec);
    if (ec) size = 0;
    canonical = fs::canonical(path, ec);
  });
  if (ec) {
    // A resumed file that is gone can never go on: end it instead of
    // leaving it paused.
    if (resuming) {
      tasks_->send(finished_update(send_record(task_id, device, file_name, size, lossy_utf8(path.string()),
                                               TransferState::kFailed)));
    }
    co_return lan_fail(LanErrorKind::kIo, ec.message());
  }
  std::string save_path = lossy_utf8(canonical.string());
  // Waiting for the receiving user until the offer is accepted; then the
  // bytes move.
  job.on_accepted = [this, session, task_id, device, file_name, size, save_path](const std::string& id) {
    *session = id;
    tasks_->send(upsert_update(send_record(task_id, device, file_name, size, save_path, TransferState::kTransferring)));
  };

  CancelToken token;
  std::variant<std::monostate, LanStatus> raced;
  {
    // Marks the upload under way, from before its token can be found until
    // its connection is closed, however the race ends.
    SendUnderWay under_way(*this, task_id);
    cancels_->put(task_id, token);
    tasks_->send(
        upsert_update(send_record(task_id, device, file_name, size, save_path, TransferState::kWaitingApproval)));
    raced = co_await (token.wait() || lan_upload_client(std::move(job)));
  }
  cancels_->remove(task_id);
  LanStatus outcome = raced.index() == 0 ? LanStatus(lan_fail(LanErrorKind::kCanceled)) : std::get<1>(raced);
  // A stop of the service cancels the job from outside; the upload may
  // have failed of that first, but the job was cancelled, not broken.
  const bool stopped =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (!outcome && stopped) outcome = lan_fail(LanErrorKind::kCanceled, "service stopped");

  TransferState end = TransferState::kCompleted;
  if (!outcome && outcome.error().kind == LanErrorKind::kCanceled) {
    std::lock_guard lock(pausing_mutex_);
    end = pausing_.erase(task_id) > 0 ? TransferState::kPaused : TransferState::kCanceled;
  } else if (!outcome) {
    end = TransferState::kFailed;
  }
  // The receiver drops what it holds of a cancelled file rather than
  // keeping it for a resume that will not come.
  if (end == TransferState::kCanceled && !stopped && !session->empty()) {
    LanStatus told = co_await lan_cancel_upload_session(target, *session, options_.upload.request_limit);
    if (!told) spdlog::warn("lan_service: the receiver was not told of a cancel: {}", told.error().display());
  }
  TransferRecord record = send_record(task_id, device, file_name, size, save_path, end);
  tasks_->send(finished_update(record));
  if (end == TransferState::kPaused) {
    std::lock_guard lock(paused_mutex_);
    paused_.insert_or_assign(task_id, PausedJob{device, path, std::move(record), *session});
  }
  co_return outcome;
}

asio::awaitable<LanStatus> LanService::run_send_job(std::string task_id, PeerDevice device, fs::path path,
                                                   bool resuming) {
  asio::awaitable<LanStatus> job = send_job(std::move(task_id), std::move(device), std::move(path), resuming);
  co_return co_await stoppable(std::move(job));
}

asio::awaitable<LanResult<std::vector<std::string>>> LanService::send_files(std::string fingerprint,
                                                                            std::vector<fs::path> paths) {
  std::optional<PeerDevice> device = table_.find(fingerprint);
  if (!device) co_return lan_fail(LanErrorKind::kUntrusted, fingerprint);
  std::vector<std::string> completed;
  const std::uint64_t stops = stops_.load();
  for (const fs::path& path : paths) {
    // A stop of the service ends the whole send, not only the file that
    // was on the way.
    if (stops_.load() != stops) co_return lan_fail(LanErrorKind::kCanceled, "service stopped");
    std::string task_id = platform::random_uuid();
    LanStatus sent = co_await run_send_job(task_id, *device, path, false);
    if (sent) {
      completed.push_back(std::move(task_id));
    } else if (sent.error().kind != LanErrorKind::kCanceled || stops_.load() != stops) {
      co_return std::unexpected(sent.error());
    }
  }
  co_return completed;
}

LanService::SendUnderWay::SendUnderWay(LanService& service, std::string task_id)
    : service_(service), task_id_(std::move(task_id)) {
  std::lock_guard lock(service_.sending_mutex_);
  service_.sending_.insert_or_assign(task_id_, CancelToken{});
}

LanService::SendUnderWay::~SendUnderWay() {
  std::optional<CancelToken> let_go;
  {
    std::lock_guard lock(service_.sending_mutex_);
    auto it = service_.sending_.find(task_id_);
    if (it != service_.sending_.end()) {
      let_go = it->second;
      service_.sending_.erase(it);
    }
  }
  if (let_go) let_go->cancel();
}

asio::awaitable<void> LanService::wait_send_let_go(std::string task_id) {
  std::optional<CancelToken> let_go;
  {
    std::lock_guard lock(sending_mutex_);
    auto it = sending_.find(task_id);
    if (it != sending_.end()) let_go = it->second;
  }
  if (!let_go) co_return;  // gone already
  asio::steady_timer limit(co_await asio::this_coro::executor, kLetGoWait);
  std::variant<std::monostate, std::tuple<boost::system::error_code>> ended =
      co_await (let_go->wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1) {
    spdlog::warn("lan_service: send {} still holds its connection after its pause or cancel", task_id);
  }
}

asio::awaitable<LanStatus> LanService::pause_transfer(std::string task_id) {
  {
    std::lock_guard lock(pausing_mutex_);
    pausing_.insert(task_id);
  }
  if (cancels_->cancel(task_id)) {
    // Ends once the upload's connection is gone, so what the receiver
    // holds no longer grows and the receiver has been told.
    co_await wait_send_let_go(task_id);
    co_return LanStatus{};
  }
  std::lock_guard lock(pausing_mutex_);
  pausing_.erase(task_id);
  co_return lan_fail(LanErrorKind::kProtocol, std::string(kNotRunningText));
}

asio::awaitable<void> LanService::cancel_transfer(std::string task_id) {
  if (cancels_->cancel(task_id)) {
    co_await wait_send_let_go(task_id);
    co_return;
  }
  // A paused send has no token: cancelling it ends it for good, with its
  // history row, rather than leaving a paused row the user cannot remove.
  std::optional<PausedJob> job;
  {
    std::lock_guard lock(paused_mutex_);
    auto it = paused_.find(task_id);
    if (it != paused_.end()) {
      job = std::move(it->second);
      paused_.erase(it);
    }
  }
  if (!job) {
    // A paused reception (its sender went away) ends here, its partial
    // file removed.
    if (std::shared_ptr<TransferRoutes> receiving = receiving_routes()) {
      auto drop = [&] { (void)receiving->cancel_held(task_id); };
      co_await run_on(blocking(), drop);
    }
    co_return;
  }
  if (!job->session_id.empty()) {
    asio::awaitable<LanStatus> tell =
        lan_cancel_upload_session(upload_target(job->device), job->session_id, options_.upload.request_limit);
    LanStatus told = co_await stoppable(std::move(tell));
    if (!told) spdlog::warn("lan_service: the receiver was not told of a cancel: {}", told.error().display());
  }
  job->record.state = TransferState::kCanceled;
  tasks_->send(finished_update(std::move(job->record)));
}

asio::awaitable<LanStatus> LanService::resume_transfer(std::string task_id) {
  std::optional<PausedJob> job;
  {
    std::lock_guard lock(paused_mutex_);
    auto it = paused_.find(task_id);
    if (it == paused_.end()) co_return lan_fail(LanErrorKind::kProtocol, std::string(kNotPausedText));
    job = std::move(it->second);
    paused_.erase(it);
  }
  co_return co_await run_send_job(task_id, job->device, job->path, true);
}

}  // namespace qm::lan
