#pragma once

// The ten routes of the sharing server and what their handlers share.
//
// Own routes (/api/quenmoor/v1/...) need the caller's certificate
// fingerprint and answer 400 without one; the LocalSend v2 routes serve a
// caller without one as an unpaired device known by its body. Every
// peer-supplied alias and fingerprint is held to 256 bytes on every route.
// Failures are bare statuses; no error text ever reaches a peer.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lan_base/records.h"
#include "lan_base/storage.h"
#include "lan_http/http_server.h"
#include "lan_service/approvals.h"
#include "lan_service/text_quota.h"

namespace qm::lan {

inline constexpr std::string_view kV2Base = "/api/localsend/v2";
inline constexpr std::size_t kMessageBodyLimit = 524288;
inline constexpr std::size_t kMaxPendingTexts = 4;

// The receiving side of file offers, plugged in by the transfer engine.
// Without one, offers are refused (403) and upload routes find no session.
class TransferRoutes {
 public:
  virtual ~TransferRoutes() = default;
  // An accepted offer: open the session `session_id` saving into
  // `directory` and answer the PrepareUploadResponse (or 400 for a refused
  // file name). `sender` carries the connection's fingerprint.
  virtual boost::asio::awaitable<HttpResponse> open_session(const std::string& session_id, const DeviceInfo& sender,
                                                            const std::map<std::string, FileDto>& files,
                                                            const std::filesystem::path& directory) = 0;
  virtual boost::asio::awaitable<HttpResponse> upload(HttpRequest& request, BodyReader& body) = 0;
  virtual boost::asio::awaitable<HttpResponse> upload_offset(HttpRequest& request) = 0;
  virtual boost::asio::awaitable<HttpResponse> cancel(HttpRequest& request) = 0;
  // Where an offer goes on without asking: every file continues a paused
  // reception from the same sender. Nothing: ask.
  virtual std::optional<std::filesystem::path> resume_directory(const DeviceInfo& /*sender*/,
                                                                const std::map<std::string, FileDto>& /*files*/) {
    return std::nullopt;
  }
  // Ends the paused reception `task_id` CANCELED; false when there is none.
  virtual bool cancel_held(const std::string& /*task_id*/) { return false; }
};

// What every handler receives; new at each start of the server.
struct ServerState {
  std::shared_ptr<LanCallbacks> callbacks;
  std::shared_ptr<LanStorage> store;
  EventChannel::Sender events;
  DeviceInfo local_info;  // as of the start
  std::function<void(DeviceReport)> report;
  // The peer `fingerprint` unpaired this device: it is no longer trusted here.
  std::function<void(const std::string&)> unpaired;
  std::shared_ptr<TransferRoutes> transfers;
  LanTimings timings;
  // Where the handlers read and write the store (never on their own thread).
  boost::asio::any_io_executor blocking;
  // Message ids whose decision is in progress, each with whether its sender
  // is paired ("text pending lock"): at most kMaxPendingTexts of each kind.
  std::mutex texts_mutex;
  std::map<std::string, Sender> pending_texts;
  TextQuota text_quota;
};

std::vector<Route> build_routes(std::shared_ptr<ServerState> state);

// The caller's record with the fingerprint of its certificate in place of
// the written one (empty without a certificate).
DeviceInfo with_peer_fingerprint(DeviceInfo info, const std::optional<std::string>& fingerprint);

}  // namespace qm::lan
