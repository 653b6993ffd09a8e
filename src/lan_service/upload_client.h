#pragma once

// The sending side of one file on the wire: hash the file, offer it alone
// on the receiver's prepare-upload route, then upload it in attempts that
// each start from the bytes the receiver already holds (its upload-offset
// answer), pausing n × 150 ms before retry n, at most five retries. Only
// the receiver's 200 with every byte held counts as done: when it already
// holds them all, one empty upload at that offset makes it verify and move
// the file. While the attempts run, a poller asks the receiver four times a
// second (over a kept-alive connection of its own) how far it has got and
// reports that, throttled, as the transfer's progress.
//
// REQUIRES: runs on a strand (the poller runs beside the attempts).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lan_base/records.h"
#include "lan_http/peer_connection.h"
#include "lan_service/transfer_tasks.h"

namespace qm::lan {

inline constexpr std::string_view kOffsetPath = "/api/quenmoor/v1/upload-offset";
inline constexpr std::string_view kNoTokenText = "the receiver answered no upload token for the file";
inline constexpr std::string_view kUnfinishedText = "the upload did not complete after repeated resumes";

struct UploadClientTimings {
  unsigned retries = 5;
  std::chrono::milliseconds retry_step{150};
  std::chrono::milliseconds poll_period{250};
  std::chrono::milliseconds poll_limit{800};
  // The offer waits for the receiver's user (its 120 s) and a margin.
  std::chrono::milliseconds offer_wait{125000};
  std::chrono::milliseconds request_limit{30000};  // connect and offset queries
  std::chrono::milliseconds idle{60000};           // no upload progress for this long fails the attempt
  std::size_t piece = 256 * 1024;
};

struct UploadJob {
  PeerTarget target;
  DeviceInfo local;
  std::filesystem::path path;
  // Where progress goes; none: no poller and no progress.
  std::shared_ptr<TransferTasks> progress;
  std::string task_id;
  UploadClientTimings timings;
  // Told the receiver's session id once the offer is accepted.
  std::function<void(const std::string&)> on_accepted;
  // Where the file is looked at, digested and read.
  boost::asio::any_io_executor blocking;
};

// Errors: kIo (the file cannot be read), kInvalidPath (no file name),
// kHttp (offer refused or failed, the last attempt's failure), kProtocol
// (no token for the file; still short after every retry), kConfig (TLS).
boost::asio::awaitable<LanStatus> lan_upload_client(UploadJob job);

// Tells the receiver that the sender gave up the session (LocalSend v2's
// cancel route), so that it drops what it holds of it. Best effort: a
// receiver that cannot be reached keeps it until the session expires.
boost::asio::awaitable<LanStatus> lan_cancel_upload_session(PeerTarget target, std::string session_id,
                                                             std::chrono::milliseconds limit);

}  // namespace qm::lan
