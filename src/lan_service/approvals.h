#pragma once

// Requests that wait for the local user: pairing and sync (30 s), incoming
// offers and texts (120 s). Each raises an event and waits in its own task
// for the one answer a respond_* call delivers; no answer in time counts as
// refused. Every table is capped: a request beyond the cap is answered
// kBusy (the routes answer 429) and raises nothing. An entry leaves its
// table however the wait ends: answered, timed out, or abandoned because the
// route's connection went away.
//
// Also the settings the decisions read: accept_incoming, auto_accept and the
// receive directory.
//
// Thread rules: the approval operations are coroutines on the service's
// io_context; respond_* and the setters may run on any thread.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lan_base/events.h"
#include "lan_base/lan_error.h"
#include "lan_base/records.h"
#include "lan_base/storage.h"
#include "lan_base/timings.h"

namespace qm::lan {

enum class ApprovalOutcome { kAccepted, kRefused, kBusy };

inline constexpr std::size_t kMaxPendingApprovals = 16;
// One peer address's share of each table, so that a device that keeps
// renewing its requests cannot keep every other device out.
inline constexpr std::size_t kMaxPendingPerPeer = 4;

struct SyncOutcome {
  ApprovalOutcome outcome = ApprovalOutcome::kRefused;
  std::string payload;
};

struct IncomingOutcome {
  ApprovalOutcome outcome = ApprovalOutcome::kRefused;
  std::filesystem::path directory;  // where accepted files go
};

class LanCallbacks {
 public:
  LanCallbacks(EventChannel::Sender events, std::shared_ptr<LanStorage> store, std::filesystem::path receive_dir,
               bool accept_incoming, bool auto_accept, LanTimings timings, boost::asio::any_io_executor blocking);
  ~LanCallbacks();

  // `address` is the peer's IP address: each one holds at most
  // kMaxPendingPerPeer entries of a table (kBusy beyond).
  boost::asio::awaitable<ApprovalOutcome> pair_approval(DeviceInfo peer, std::string address = {});
  boost::asio::awaitable<SyncOutcome> sync_approval(DeviceInfo peer, std::string address = {});
  // The decision on an offer (a text message is an offer of one file of
  // the text type): off, trusted text, trusted with auto-accept, or ask.
  boost::asio::awaitable<IncomingOutcome> incoming_decision(std::string task_id, DeviceInfo sender,
                                                            const std::map<std::string, FileDto>& files,
                                                            std::string address = {});

  // Errors: kProtocol "no such pairing request, or it timed out" (and the
  // same for a sync or receive request) when no such request waits.
  // Accepting a pairing returns once the peer's trust is stored (at most
  // 10 s), so a read of the trusted list right after it finds the peer.
  LanStatus respond_pair(std::string_view request_id, bool accept);
  LanStatus respond_sync(std::string_view request_id, bool accept, std::string payload);
  // `directory` absent: the current receive directory. Accepting an offer
  // trusts its sender only when `trust_sender` says so.
  LanStatus respond_incoming(std::string_view task_id, bool accept, std::optional<std::filesystem::path> directory,
                             bool trust_sender = false);

  std::filesystem::path receive_dir();
  // Runs `write` under "receive directory lock" and takes `dir` only when it
  // succeeded.
  template <class Write>
  LanStatus replace_receive_dir(std::filesystem::path dir, Write write) {
    std::lock_guard lock(receive_dir_mutex_);
    RETURN_IF_ERROR(write());
    receive_dir_ = std::move(dir);
    return {};
  }

  std::atomic<bool> accept_incoming;
  std::atomic<bool> auto_accept;

  struct Tables;

 private:
  // Reads the store on the blocking executor.
  boost::asio::awaitable<bool> trusted(std::string fingerprint);
  boost::asio::awaitable<void> trust(std::string fingerprint, std::string alias);

  EventChannel::Sender events_;
  std::shared_ptr<LanStorage> store_;
  LanTimings timings_;
  boost::asio::any_io_executor blocking_;  // where the store is written and read
  std::mutex receive_dir_mutex_;
  std::filesystem::path receive_dir_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace qm::lan
