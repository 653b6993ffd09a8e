#pragma once

// The records the front end is shown: event payloads and command answers.
// Written only, never read back. Every member is always written, in the
// order below; an absent value is written as null; unsigned 64-bit values
// are plain numbers. Values that came from peers (aliases, file names,
// texts) are carried as data, never as message keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_base/records.h"

namespace qm::lan {

struct PeerDevice {
  std::string alias;
  std::string fingerprint;
  std::string address;  // IPv4 dotted or RFC 5952 IPv6, no brackets
  std::uint16_t port = 0;
  std::optional<DeviceType> device_type;
  bool trusted = false;
  bool operator==(const PeerDevice&) const = default;
};

struct TrustedDevice {
  std::string fingerprint;
  std::string alias;
  std::optional<std::string> platform;
  bool auto_accept = false;
  bool operator==(const TrustedDevice&) const = default;
};

struct HistoryRecord {
  std::string id;
  std::string direction;  // "send" or "receive"
  std::string peer_alias;
  std::string peer_fingerprint;
  std::string file_name;
  std::uint64_t size = 0;
  std::string state;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> save_path;
  std::optional<std::string> text;
  bool operator==(const HistoryRecord&) const = default;
};

enum class TransferState { kPending, kWaitingApproval, kTransferring, kPaused, kCompleted, kFailed, kCanceled };
enum class TransferDirection { kSend, kReceive };

std::string_view transfer_state_name(TransferState state);
std::string_view transfer_direction_name(TransferDirection direction);

struct TransferRecord {
  std::string id;
  TransferDirection direction = TransferDirection::kSend;
  std::string peer_alias;
  std::string peer_fingerprint;
  std::string file_name;
  std::uint64_t size = 0;
  TransferState state = TransferState::kPending;
  std::optional<std::string> save_path;
};

struct TransferProgress {
  std::string task_id;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t speed_bps = 0;
  std::optional<std::uint64_t> eta_secs;
};

struct ApprovalRequest {
  std::string request_id;
  std::string peer_alias;
  std::string peer_fingerprint;
  // The IP the request came from: with the fingerprint's code, what the user
  // compares with the asking device before saying yes.
  std::string peer_address;
  bool operator==(const ApprovalRequest&) const = default;
};

struct IncomingFile {
  std::string name;
  std::uint64_t size = 0;
};

struct IncomingOffer {
  std::string task_id;
  std::string peer_alias;
  std::vector<IncomingFile> files;
  std::uint64_t total_size = 0;
  std::optional<std::string> text;
  // Who offers it, as pinned by its certificate, and from which IP.
  std::string peer_fingerprint;
  std::string peer_address;
};

std::string write_json(const PeerDevice& record);
std::string write_json(const std::vector<PeerDevice>& records);
std::string write_json(const TrustedDevice& record);
std::string write_json(const HistoryRecord& record);
std::string write_json(const TransferRecord& record);
std::string write_json(const TransferProgress& record);
std::string write_json(const ApprovalRequest& record);
std::string write_json(const IncomingOffer& record);

}  // namespace qm::lan
