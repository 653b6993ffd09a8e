/*
 * Turns the front end's records into JSON text. Each record type has a declaration, built once,
 * that pairs JSON names with struct members; a write_json overload picks the declaration for its
 * type, has it build an ordered tree and dumps that tree. Enums pass through name functions on the
 * way, since the page gets words and not numbers. The names and their order are what the page
 * depends on, so changing a declaration changes the message format.
 */
#include "lan_base/front_records.h"

#include "base/json_record.h"

namespace qm::lan {

// These words are the values of the transfer record's state member. The switch has no default
// label, so a compiler that checks enum switches can point out an enumerator added without a name.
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
  // Reached only by a value outside the enumerators, such as one cast from an integer; it then
  // reads as a failure.
  return "FAILED";
}

// Whatever is not kSend reads as "receive", so a third direction would need its own case here.
std::string_view transfer_direction_name(TransferDirection direction) {
  return direction == TransferDirection::kSend ? "send" : "receive";
}

namespace {

// Members in the order the page reads them; an absent value is null. The
// records are only written, so their declarations carry no reading rules.
const JsonRecord<PeerDevice>& peer_record() {
  // Built on the first call and kept until the program ends. The language runs this initialization
  // once even when several threads arrive together, and afterwards the record is only read through
  // a const reference.
  static const JsonRecord<PeerDevice> record =
      JsonRecord<PeerDevice>("PeerDevice")
          .field("alias", &PeerDevice::alias)
          .field("fingerprint", &PeerDevice::fingerprint)
          .field("address", &PeerDevice::address)
          .field("port", &PeerDevice::port)
          .written("deviceType",
                   [](const PeerDevice& r) {
                     // The enum goes out as its name and an unset type as null. Both branches are
                     // wrapped in OrderedJson because the conditional operator needs one common
                     // type for a name and nullptr.
                     return r.device_type ? OrderedJson(device_type_name(*r.device_type)) : OrderedJson(nullptr);
                   })
          .field("trusted", &PeerDevice::trusted);
  return record;
}

// The platform is an optional string, not an enum like the device type above, so field() can take
// it directly with no conversion.
const JsonRecord<TrustedDevice>& trusted_record() {
  static const JsonRecord<TrustedDevice> record = JsonRecord<TrustedDevice>("TrustedDevice")
                                                      .field("fingerprint", &TrustedDevice::fingerprint)
                                                      .field("alias", &TrustedDevice::alias)
                                                      .field("platform", &TrustedDevice::platform)
                                                      .field("autoAccept", &TrustedDevice::auto_accept);
  return record;
}

// Direction and state are already strings in this record, so they go out as stored, with no check
// against the names that the transfer functions produce.
const JsonRecord<HistoryRecord>& history_record() {
  static const JsonRecord<HistoryRecord> record = JsonRecord<HistoryRecord>("HistoryRecord")
                                                      .field("id", &HistoryRecord::id)
                                                      .field("direction", &HistoryRecord::direction)
                                                      .field("peerAlias", &HistoryRecord::peer_alias)
                                                      .field("peerFingerprint", &HistoryRecord::peer_fingerprint)
                                                      .field("fileName", &HistoryRecord::file_name)
                                                      .field("size", &HistoryRecord::size)
                                                      .field("state", &HistoryRecord::state)
                                                      .field("finishedAt", &HistoryRecord::finished_at)
                                                      .field("savePath", &HistoryRecord::save_path)
                                                      .field("text", &HistoryRecord::text);
  return record;
}

// Here direction and state are enums, unlike in the history record, so both go through the name
// functions: kReceive with kWaitingApproval gives "receive" and "WAITING_APPROVAL".
const JsonRecord<TransferRecord>& transfer_record() {
  static const JsonRecord<TransferRecord> record =
      JsonRecord<TransferRecord>("TransferRecord")
          .field("id", &TransferRecord::id)
          .written("direction", [](const TransferRecord& r) { return OrderedJson(transfer_direction_name(r.direction)); })
          .field("peerAlias", &TransferRecord::peer_alias)
          .field("peerFingerprint", &TransferRecord::peer_fingerprint)
          .field("fileName", &TransferRecord::file_name)
          .field("size", &TransferRecord::size)
          .written("state", [](const TransferRecord& r) { return OrderedJson(transfer_state_name(r.state)); })
          .field("savePath", &TransferRecord::save_path);
  return record;
}

// Only the remaining time is optional. Unset it becomes null, which the page can tell from 0
// seconds left; a speed of 0 is written as 0.
const JsonRecord<TransferProgress>& progress_record() {
  static const JsonRecord<TransferProgress> record = JsonRecord<TransferProgress>("TransferProgress")
                                                         .field("taskId", &TransferProgress::task_id)
                                                         .field("bytesDone", &TransferProgress::bytes_done)
                                                         .field("bytesTotal", &TransferProgress::bytes_total)
                                                         .field("speedBps", &TransferProgress::speed_bps)
                                                         .field("etaSecs", &TransferProgress::eta_secs);
  return record;
}

const JsonRecord<ApprovalRequest>& approval_record() {
  static const JsonRecord<ApprovalRequest> record = JsonRecord<ApprovalRequest>("ApprovalRequest")
                                                        .field("requestId", &ApprovalRequest::request_id)
                                                        .field("peerAlias", &ApprovalRequest::peer_alias)
                                                        .field("peerFingerprint", &ApprovalRequest::peer_fingerprint)
                                                        .field("peerAddress", &ApprovalRequest::peer_address);
  return record;
}

const JsonRecord<IncomingOffer>& offer_record() {
  // Declared before the offer's record because record_list takes it. Being static as well, it is
  // destroyed after that record, so it would still be there if the record kept a reference to it.
  static const JsonRecord<IncomingFile> file =
      JsonRecord<IncomingFile>("IncomingFile").field("name", &IncomingFile::name).field("size", &IncomingFile::size);
  static const JsonRecord<IncomingOffer> record = JsonRecord<IncomingOffer>("IncomingOffer")
                                                      .field("taskId", &IncomingOffer::task_id)
                                                      .field("peerAlias", &IncomingOffer::peer_alias)
                                                      .record_list("files", &IncomingOffer::files, file)
                                                      .field("totalSize", &IncomingOffer::total_size)
                                                      .field("text", &IncomingOffer::text)
                                                      .field("peerFingerprint", &IncomingOffer::peer_fingerprint)
                                                      .field("peerAddress", &IncomingOffer::peer_address);
  return record;
}

}  // namespace

// The overloads for single records share these two steps. LanEvent::payload_json relies on
// overload resolution among them, so a new payload type in its variant needs an overload here too.
std::string write_json(const PeerDevice& r) { return dump_json(peer_record().write(r)); }

// Starting from an array instead of a default value makes an empty list come out as [] and not as
// null. Elements keep the vector's order and use the same declaration as a single device.
std::string write_json(const std::vector<PeerDevice>& records) {
  OrderedJson out = OrderedJson::array();
  for (const PeerDevice& r : records) out.push_back(peer_record().write(r));
  return dump_json(out);
}

// This type is not one of LanEvent's payload alternatives, so the overload serves direct callers
// and not the event channel.
std::string write_json(const TrustedDevice& r) { return dump_json(trusted_record().write(r)); }
std::string write_json(const HistoryRecord& r) { return dump_json(history_record().write(r)); }
std::string write_json(const TransferRecord& r) { return dump_json(transfer_record().write(r)); }
std::string write_json(const TransferProgress& r) { return dump_json(progress_record().write(r)); }
std::string write_json(const ApprovalRequest& r) { return dump_json(approval_record().write(r)); }
// Nested files are written by their own declaration inside the offer's; an offer of text alone
// gives "files":[].
std::string write_json(const IncomingOffer& r) { return dump_json(offer_record().write(r)); }

}  // namespace qm::lan
