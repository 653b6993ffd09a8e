#pragma once

// The receiving side of file transfers: opens an upload session for an
// accepted offer, streams uploads into partial files, answers how much of a
// file is held, and drops sessions on the sender's cancel.
//
// A file arrives as its save path plus ".quenmoor-part" and is resumed from
// that file's length. At most the offered size is written; the complete
// file is tested against the offered SHA-256 (case ignored; an absent or
// empty digest skips the test) and moved into place without ever replacing
// an existing file: a taken name becomes "name (1).ext", "name (2).ext", ...
// and the COMPLETED record names the file written.
//
// A partial file belongs to the transfer that started it (sender, size and
// digest) and is chosen when the offer is accepted: the one this transfer
// left, else "name.ext.quenmoor-part" or, when another transfer or the user
// holds that name, "name (n).ext.quenmoor-part". Nothing else at such a name
// is ever removed or written; only one upload at a time may write to it (a
// second gets 409). A write error or a broken body ends the task FAILED and
// keeps the partial file for a resume, whose COMPLETED record then replaces
// the history row (same task id).
//
// Thread rules: the handlers run on the service's io_context, several at a
// time; every table is held for one map step only. Whatever touches the
// disk (the writes and the digest, stat, open, rename, unlink, the free
// space) runs on the blocking executor handed in, awaited by the handler:
// a disk that stalls never holds the io_context. One upload has at most
// one write in flight, so its bytes land in order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include "lan_service/cancel_tokens.h"
#include "lan_service/file_digest.h"
#include "lan_service/routes.h"
#include "lan_service/transfer_tasks.h"
#include "lan_service/upload_sessions.h"

namespace qm::lan {

struct ReceiverOptions {
  // Writes to the partial file (-1 and errno on failure); tests make the
  // disk fill up here.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  // Bytes free for this user at a directory; nothing when unknown.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  std::chrono::milliseconds session_idle{std::chrono::minutes(30)};
  std::size_t max_sessions = 64;
  // The body is gathered into pieces of this size, each written to the
  // partial file by one write and added to the running digest; two of
  // them, so one is stored while the next arrives.
  std::size_t piece = 1024 * 1024;
};

ReceiverOptions default_receiver_options();

class UploadReceiver final : public TransferRoutes {
 public:
  UploadReceiver(std::shared_ptr<CancelTable> cancels, std::shared_ptr<TransferTasks> tasks,
                 boost::asio::any_io_executor blocking, ReceiverOptions options = default_receiver_options());

  boost::asio::awaitable<HttpResponse> open_session(const std::string& session_id, const DeviceInfo& sender,
                                                    const std::map<std::string, FileDto>& files,
                                                    const std::filesystem::path& directory) override;
  boost::asio::awaitable<HttpResponse> upload(HttpRequest& request, BodyReader& body) override;
  boost::asio::awaitable<HttpResponse> upload_offset(HttpRequest& request) override;
  boost::asio::awaitable<HttpResponse> cancel(HttpRequest& request) override;
  std::optional<std::filesystem::path> resume_directory(const DeviceInfo& sender,
                                                        const std::map<std::string, FileDto>& files) override;
  bool cancel_held(const std::string& task_id) override;

  // Who started a partial file.
  struct PartialOwner {
    std::string peer_fingerprint;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
    std::string task_id;
    std::string session_id;
    // The digest of the partial file's bytes as they were written, so a
    // resume goes on from it instead of reading them back; nothing when it
    // does not match the file's length (a write that failed midway).
    std::optional<Sha256Stream> written_digest;
    std::string save_name;  // the name the file is saved under, as checked
    // The record shown while the sender is away (PAUSED); nothing while an
    // upload writes or before the first.
    std::optional<TransferRecord> paused;
    // Its session ended (cancel, expiry) while an upload wrote to it.
    bool dropped = false;
  };

 private:
  struct Claim;
  struct Target;
  // The offered file an upload query names and its save path, or the
  // refusal both upload routes answer.
  std::expected<Target, HttpResponse> find_target(std::string_view query);
  std::uint64_t held_bytes(const std::filesystem::path& partial, const FoundFile& found);
  void forget_partial(const std::filesystem::path& partial);
  // `end`: the state a paused reception of the session ends in.
  void drop_session_partials(const std::string& session_id, const UploadSession& session, TransferState end);
  bool reserve_partials(const std::string& session_id, UploadSession& session);
  void release_partials(const std::string& session_id, const UploadSession& session);

  std::shared_ptr<CancelTable> cancels_;
  std::shared_ptr<TransferTasks> tasks_;
  boost::asio::any_io_executor blocking_;
  ReceiverOptions options_;
  UploadSessions sessions_;
  std::mutex partials_mutex_;  // "partials lock"
  std::set<std::filesystem::path> in_use_;
  std::map<std::filesystem::path, PartialOwner> owners_;
};

}  // namespace qm::lan
