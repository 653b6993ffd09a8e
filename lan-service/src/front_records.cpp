/*
 * Turns device, transfer, history and offer records into compact JSON text. Each object overload
 * adds members to a JsonObjectWriter in the order of its calls, then takes the text with done(),
 * so reordering the calls reorders the output. Enum values pass through name functions first, and
 * absent optional values become null instead of being dropped.
 */
#include "lan-service/front_records.h"

namespace qm::lan {

std::string_view transfer_state_name(TransferState state) {
  switch (state) {
    case TransferState::kPending: return "PENDING";
    case TransferState::kWaitingApproval: return "WAITING_APPROVAL";
    case TransferState::kTransferring: return "TRANSFERRING";
    case TransferState::kPaused: return "PAUSED";
    case TransferState::kCompleted: return "COMPLETED";
    case TransferState::kFailed: return "FAILED";
    case TransferState::kCanceled: return "CANCELED";
  }
  // Reached only by a value that matches no enumerator, such as a cast integer; it is reported as
  // failed.
  return "FAILED";
}

std::string_view transfer_direction_name(TransferDirection direction) {
  return direction == TransferDirection::kSend ? "send" : "receive";
}

namespace {

using Members = JsonObjectWriter;
constexpr auto kNull = JsonObjectWriter::Absent::kNull;

}  // namespace

std::string write_json(const PeerDevice& r) {
  Members m;
  m.str("alias", r.alias).str("fingerprint", r.fingerprint).str("address", r.address).num("port", r.port);
  // raw() takes finished JSON, so the name gets its quotes from json_string while null stays bare.
  m.raw("deviceType", r.device_type ? json_string(device_type_name(*r.device_type)) : "null");
  m.boolean("trusted", r.trusted);
  return m.done();
}

std::string write_json(const std::vector<PeerDevice>& records) {
  std::string out = "[";
  for (const PeerDevice& r : records) {
    // The text starts as "[", so a size above 1 means an element is already there. No records give
    // "[]".
    if (out.size() > 1) out += ',';
    out += write_json(r);
  }
  return out + "]";
}

std::string write_json(const TrustedDevice& r) {
  Members m;
  m.str("fingerprint", r.fingerprint).str("alias", r.alias).opt_str("platform", r.platform, kNull);
  m.boolean("autoAccept", r.auto_accept);
  return m.done();
}

std::string write_json(const HistoryRecord& r) {
  Members m;
  m.str("id", r.id).str("direction", r.direction).str("peerAlias", r.peer_alias);
  // Direction and state are already text in this record, unlike in TransferRecord, where they are
  // enums.
  m.str("peerFingerprint", r.peer_fingerprint).str("fileName", r.file_name).num("size", r.size).str("state", r.state);
  // num() has no form for an absent value, so the number is written through raw(). An unset time
  // stays distinct from 0.
  m.raw("finishedAt", r.finished_at ? std::to_string(*r.finished_at) : "null");
  m.opt_str("savePath", r.save_path, kNull).opt_str("text", r.text, kNull);
  return m.done();
}

std::string write_json(const TransferRecord& r) {
  Members m;
  m.str("id", r.id).str("direction", transfer_direction_name(r.direction)).str("peerAlias", r.peer_alias);
  m.str("peerFingerprint", r.peer_fingerprint).str("fileName", r.file_name).num("size", r.size);
  m.str("state", transfer_state_name(r.state)).opt_str("savePath", r.save_path, kNull);
  return m.done();
}

std::string write_json(const TransferProgress& r) {
  Members m;
  m.str("taskId", r.task_id).num("bytesDone", r.bytes_done).num("bytesTotal", r.bytes_total).num("speedBps", r.speed_bps);
  // A null says that no estimate exists, while 0 is an estimate of no time left.
  m.raw("etaSecs", r.eta_secs ? std::to_string(*r.eta_secs) : "null");
  return m.done();
}

std::string write_json(const ApprovalRequest& r) {
  return Members().str("requestId", r.request_id).str("peerAlias", r.peer_alias).str("peerFingerprint", r.peer_fingerprint).done();
}

std::string write_json(const IncomingOffer& r) {
  std::string files = "[";
  for (const IncomingFile& f : r.files) {
    if (files.size() > 1) files += ',';
    files += Members().str("name", f.name).num("size", f.size).done();
  }
  files += "]";
  Members m;
  // The list is already a complete JSON array; str() would quote it into one string.
  m.str("taskId", r.task_id).str("peerAlias", r.peer_alias).raw("files", files).num("totalSize", r.total_size);
  m.opt_str("text", r.text, kNull);
  return m.done();
}

}  // namespace qm::lan
